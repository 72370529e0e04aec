/*
 * Reduces both modes to one affine map per channel: forward fills factor_ and offset_ from the
 * batch's statistics in training or the running ones in evaluation, and write_output applies them
 * block by block. Training also leaves mean_, inv_std_ and trained_rows_ behind for backward, so a
 * training forward on the same input has to come first. The scratch vectors change meaning on the
 * way: batch_statistics borrows offset_ for its centring values, and backward refills factor_ and
 * offset_ with coefficients of the input gradient.
 */
#include "autograd/ops/BatchNorm2dOp.h"

#include "autograd/Vectorize.h"
#include "autograd/ops/ChannelBlocks.h"
#include "autograd/ops/OpChecks.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {
namespace {

constexpr const char* kOp = "BatchNorm2dOp";

void require_row(const Matrix& m, int64_t channels, const char* role) {
  if (m.has_shape(1, channels)) return;
  throw std::invalid_argument(std::string(kOp) + ": " + role + " is " + shape_text(m) + ", expected " +
                              shape_text(1, channels));
}

// Sums of (x - k) and (x - k)^2 over one block, in order.
struct BlockSums {
  float centred;
  float squares;
};
// For x = 101, 103, 105 and k = 101 the sums are 6 and 20. Small differences keep single precision
// accurate within a block; the caller adds the blocks up in double.
OSTREL_VECTOR_CLONES BlockSums centred_sums(const float* __restrict x, float k, int64_t p) {
  BlockSums s{0.0f, 0.0f};
  for (int64_t i = 0; i < p; ++i) {
    const float d = x[i] - k;
    s.centred += d;
    s.squares = std::fmaf(d, d, s.squares);
  }
  return s;
}

// Sums of dy and dy * (x - mean) over one block, in order.
OSTREL_VECTOR_CLONES BlockSums gradient_sums(const float* __restrict dy, const float* __restrict x, float mean,
                                             int64_t p) {
  // The struct is reused: centred holds the sum of dy, squares the sum of the products.
  BlockSums s{0.0f, 0.0f};
  for (int64_t i = 0; i < p; ++i) {
    s.centred += dy[i];
    s.squares = std::fmaf(dy[i], x[i] - mean, s.squares);
  }
  return s;
}

// The __restrict qualifiers promise that x and y do not overlap, so the output cannot share the
// input's storage.
OSTREL_VECTOR_CLONES void affine_block(const float* __restrict x, float a, float b, float* __restrict y, int64_t p) {
  for (int64_t i = 0; i < p; ++i) y[i] = std::fmaf(x[i], a, b);
}

// dx += a * dy + (b * x + c).
OSTREL_VECTOR_CLONES void add_gradient_block(const float* __restrict dy, const float* __restrict x, float a, float b,
                                             float c, float* __restrict dx, int64_t p) {
  for (int64_t i = 0; i < p; ++i) dx[i] += std::fmaf(a, dy[i], std::fmaf(b, x[i], c));
}

}  // namespace

int64_t BatchNorm2dOp::check_operands() const {
  // The scale's column count defines the channel count, so its own check can only fail on the
  // number of rows. The other operands are then held to that count.
  const int64_t channels = scale_->data.cols();
  require_row(scale_->data, channels, "scale");
  const int64_t positions = channel_positions(input_->data.cols(), channels, kOp);
  require_row(shift_->data, channels, "shift");
  require_row(*running_mean_, channels, "running_mean");
  require_row(*running_var_, channels, "running_var");
  return positions;
}

void BatchNorm2dOp::forward() {
  const int64_t positions = check_operands();
  const int64_t channels = scale_->data.cols();
  prepare_output(*out_, input_->data.rows(), input_->data.cols());
  factor_.resize(channels);
  offset_.resize(channels);
  const float* g = scale_->data.data();
  const float* b = shift_->data.data();
  if (*training_) {
    // Without rows m would be 0 and the means would divide by it. The saved statistics of an
    // earlier batch stay as they were.
    if (input_->data.rows() == 0) return;
    batch_statistics(positions);
    for (int64_t c = 0; c < channels; ++c) {
      factor_[c] = inv_std_[c] * g[c];
      // Expands (x - mean) * inv_std * g + b into x * factor + offset. With mean 2, inv_std 0.5, g
      // 4 and b 1, factor is 2 and offset -3, so x = 3 gives 3 either way.
      offset_[c] = std::fmaf(-mean_[c], factor_[c], b[c]);
    }
  } else {
    const float* rm = running_mean_->data();
    const float* rv = running_var_->data();
    for (int64_t c = 0; c < channels; ++c) {
      factor_[c] = std::sqrt(1.0f / (rv[c] + eps_)) * g[c];
      offset_[c] = std::fmaf(-rm[c], factor_[c], b[c]);
    }
  }
  write_output(positions);
}

void BatchNorm2dOp::batch_statistics(int64_t positions) {
  const int64_t n = input_->data.rows();
  const int64_t channels = scale_->data.cols();
  const float* x = input_->data.data();
  sum1_.assign(channels, 0.0);
  sum2_.assign(channels, 0.0);
  // Centred on the channel's first value: any value of the channel keeps the
  // sums small where the mean is large against the spread.
  for (int64_t c = 0; c < channels; ++c) offset_[c] = x[c * positions];
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < channels; ++c) {
      // Row i, channel c starts at (i * channels + c) * positions: with 3 channels of 4 positions,
      // row 1, channel 2 starts at 20.
      const BlockSums s = centred_sums(x + (i * channels + c) * positions, offset_[c], positions);
      sum1_[c] += s.centred;
      sum2_[c] += s.squares;
    }
  }

  const double m = static_cast<double>(n) * static_cast<double>(positions);
  const float decay = 1.0f - momentum_;
  // A single value would make m - 1 zero, so its variance goes in uncorrected. For m = 4 the
  // correction is 4 / 3.
  const float unbias = m < 2.0 ? 1.0f : static_cast<float>(m / (m - 1.0));
  const float var_weight = momentum_ * unbias;
  float* rm = running_mean_->data();
  float* rv = running_var_->data();
  mean_.resize(channels);
  inv_std_.resize(channels);
  for (int64_t c = 0; c < channels; ++c) {
    const double shift_mean = sum1_[c] / m;
    // The variance does not depend on the centring value: sums 6 and 20 over m = 3 give 20 / 3 - 2
    // * 2 = 2.67. Rounding can push a nearly constant channel slightly below zero, hence the clamp
    // before the square root.
    const auto var = static_cast<float>(std::max(sum2_[c] / m - shift_mean * shift_mean, 0.0));
    // Adds the centring value back, so offset_ must still hold it here; forward overwrites it only
    // after this method returns.
    mean_[c] = static_cast<float>(offset_[c] + shift_mean);
    inv_std_[c] = std::sqrt(1.0f / (var + eps_));
    rm[c] = std::fmaf(mean_[c], momentum_, rm[c] * decay);
    // The unbiased correction enters only the running variance, through var_weight; inv_std_ above
    // uses the biased one.
    rv[c] = std::fmaf(var, var_weight, rv[c] * decay);
  }
  trained_rows_ = n;
}

void BatchNorm2dOp::write_output(int64_t positions) {
  const int64_t n = input_->data.rows();
  const int64_t channels = scale_->data.cols();
  const float* x = input_->data.data();
  float* y = out_->data.data();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < channels; ++c) {
      const int64_t first = (i * channels + c) * positions;
      affine_block(x + first, factor_[c], offset_[c], y + first, positions);
    }
  }
}

void BatchNorm2dOp::backward() {
  // The flag is read now, not remembered from the forward pass.
  if (!*training_) return;
  const int64_t positions = check_operands();
  const int64_t n = input_->data.rows();
  const int64_t channels = scale_->data.cols();
  require_shape(*out_, n, input_->data.cols(), kOp, "output");
  require_grad_shape(*out_, kOp, "output");
  if (scale_->requires_grad) require_grad_shape(*scale_, kOp, "scale");
  if (shift_->requires_grad) require_grad_shape(*shift_, kOp, "shift");
  if (input_->requires_grad) require_grad_shape(*input_, kOp, "input");
  // Every sum below runs over no rows: nothing to add.
  if (n == 0) return;
  // A new op holds -1 in trained_rows_, which no row count equals, so backward cannot run on
  // statistics that were never computed.
  if (trained_rows_ != n || static_cast<int64_t>(mean_.size()) != channels) {
    throw std::invalid_argument(std::string(kOp) + ": no training-mode forward for a " + std::to_string(n) +
                                " x " + std::to_string(input_->data.cols()) + " input precedes backward");
  }

  const float* x = input_->data.data();
  const float* dy = out_->grad.data();
  sum1_.assign(channels, 0.0);
  sum2_.assign(channels, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < channels; ++c) {
      const int64_t first = (i * channels + c) * positions;
      // The input is read again instead of a saved centred copy, so its values must still be those
      // the training forward saw.
      const BlockSums s = gradient_sums(dy + first, x + first, mean_[c], positions);
      sum1_[c] += s.centred;
      sum2_[c] += s.squares;
    }
  }
  // sum1 = sum of dy, and inv_std * sum2 = sum of dy * x_hat.
  for (int64_t c = 0; c < channels; ++c) {
    if (scale_->requires_grad) scale_->grad.data()[c] += static_cast<float>(sum2_[c]) * inv_std_[c];
    if (shift_->requires_grad) shift_->grad.data()[c] += static_cast<float>(sum1_[c]);
  }
  if (!input_->requires_grad) return;

  // dx = scale * inv_std * (dy - mean(dy) - x_hat * mean(dy * x_hat)), written as
  // a * dy + b * x + c per channel.
  const double m = static_cast<double>(n) * static_cast<double>(positions);
  const float* g = scale_->data.data();
  factor_.resize(channels);
  offset_.resize(channels);
  for (int64_t c = 0; c < channels; ++c) {
    const float a = g[c] * inv_std_[c];
    // Since x_hat = (x - mean) * inv_std, the x_hat term splits into b * x and a constant -b *
    // mean. With g 1, inv_std 0.5, mean 3, sums 4 and 8 and m = 4: a = 0.5, b = -0.25 and c = -0.5
    // + 0.75 = 0.25.
    const auto b = static_cast<float>(-a * inv_std_[c] * (sum2_[c] * inv_std_[c] / m));
    factor_[c] = b;
    offset_[c] = static_cast<float>(-a * (sum1_[c] / m) - double{b} * mean_[c]);
  }
  float* dx = input_->grad.data();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < channels; ++c) {
      const int64_t first = (i * channels + c) * positions;
      // The factor for dy is worked out again here because factor_ and offset_ already hold b and
      // c.
      add_gradient_block(dy + first, x + first, g[c] * inv_std_[c], factor_[c], offset_[c], dx + first, positions);
    }
  }
}

}  // namespace varnik::autograd::ops
