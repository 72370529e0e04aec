/*
 * Normalises each run of consecutive values by its own mean and variance, then scales and shifts
 * it with the weight and bias rows. forward stores each group's mean and rstd; backward rebuilds
 * the normalised values from these and the current input, so a forward on the same values must
 * come first. Both passes start at checked_groups, whose result sizes and indexes the stored
 * statistics.
 */
#include "autograd/ops/LayerNormOp.h"

#include "autograd/ops/OpChecks.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "LayerNormOp.forward";
constexpr const char* kBackward = "LayerNormOp.backward";
}  // namespace

int64_t LayerNormOp::checked_groups(const char* where) const {
  const int64_t width = weight_->data.cols();
  require_shape(*weight_, 1, width, where, "weight");
  require_shape(*bias_, 1, width, where, "bias");
  const int64_t cols = x_->data.cols();
  // The width test comes first because it keeps the remainder from dividing by zero. With width 4,
  // a 2 x 12 input passes and gives 2 * 3 = 6 groups, while 10 columns throw.
  if (width < 1 || cols % width != 0) {
    throw std::invalid_argument(std::string(where) + ": input has " + std::to_string(cols) +
                                " columns, expected a multiple of " + std::to_string(width));
  }
  return x_->data.rows() * (cols / width);
}

void LayerNormOp::forward() {
  const int64_t groups = checked_groups(kForward);
  const int64_t width = weight_->data.cols();
  prepare_output(*out_, x_->data.rows(), x_->data.cols());
  // Both scratch columns are resized together, so testing one covers the other.
  if (mean_.rows() != groups) {
    mean_.resize(groups, 1);
    rstd_.resize(groups, 1);
  }
  const float* w = weight_->data.data();
  const float* b = bias_->data.data();
  const float inv_width = 1.0f / static_cast<float>(width);
  for (int64_t g = 0; g < groups; ++g) {
    const float* x = x_->data.data() + g * width;
    float* y = out_->data.data() + g * width;
    // Sum and sum of squares about the first value: one pass without the
    // cancellation of the raw sum of squares for offset data.
    const float shift = x[0];
    float sum = 0.0f;
    float squares = 0.0f;
    for (int64_t j = 0; j < width; ++j) {
      const float d = x[j] - shift;
      sum += d;
      squares += d * d;
    }
    const float mean_shifted = sum * inv_width;
    // The variance does not depend on the shift: for 1, 2, 3 the differences are 0, 1, 2, so sum
    // is 3, squares is 5 and the result is 5/3 - 1 = 2/3. Rounding can push a nearly constant
    // group slightly below 0, which fmax lifts back before the square root.
    const float var = std::fmax(squares * inv_width - mean_shifted * mean_shifted, 0.0f);
    const float mean = shift + mean_shifted;
    const float rstd = 1.0f / std::sqrt(var + eps_);
    mean_.data()[g] = mean;
    rstd_.data()[g] = rstd;
    for (int64_t j = 0; j < width; ++j) y[j] = (x[j] - mean) * rstd * w[j] + b[j];
  }
}

void LayerNormOp::backward() {
  Tensor& x = *x_;
  Tensor& weight = *weight_;
  Tensor& bias = *bias_;
  if (!x.requires_grad && !weight.requires_grad && !bias.requires_grad) return;
  const int64_t groups = checked_groups(kBackward);
  const int64_t width = weight.data.cols();
  require_shape(*out_, x.data.rows(), x.data.cols(), kBackward, "output");
  require_grad_shape(*out_, kBackward, "output");
  // The loop below indexes the stored statistics by group, so a different count would read past
  // them or leave some unused.
  if (mean_.rows() != groups) {
    throw std::invalid_argument(std::string(kBackward) + ": input has " + std::to_string(groups) +
                                " groups, the last forward had " + std::to_string(mean_.rows()));
  }
  if (x.requires_grad) require_grad_shape(x, kBackward, "input");
  if (weight.requires_grad) require_grad_shape(weight, kBackward, "weight");
  if (bias.requires_grad) require_grad_shape(bias, kBackward, "bias");
  const float* w = weight.data.data();
  const float inv_width = 1.0f / static_cast<float>(width);
  for (int64_t g = 0; g < groups; ++g) {
    const float* xv = x.data.data() + g * width;
    const float* dy = out_->grad.data() + g * width;
    const float mean = mean_.data()[g];
    const float rstd = rstd_.data()[g];
    float sum_g = 0.0f;
    float sum_g_xhat = 0.0f;
    for (int64_t j = 0; j < width; ++j) {
      const float xhat = (xv[j] - mean) * rstd;
      const float gj = dy[j] * w[j];
      sum_g += gj;
      sum_g_xhat += gj * xhat;
      // The one weight row and the one bias row serve every group, so their gradients accumulate
      // over all groups.
      if (weight.requires_grad) weight.grad.data()[j] += dy[j] * xhat;
      if (bias.requires_grad) bias.grad.data()[j] += dy[j];
    }
    if (!x.requires_grad) continue;
    const float mean_g = sum_g * inv_width;
    const float mean_g_xhat = sum_g_xhat * inv_width;
    float* dx = x.grad.data() + g * width;
    // Each x also moves its group's mean and variance, so its gradient needs both group averages.
    // They are known only once the first loop has ended, hence a second loop that computes xhat
    // again.
    for (int64_t j = 0; j < width; ++j) {
      const float xhat = (xv[j] - mean) * rstd;
      dx[j] += rstd * (dy[j] * w[j] - mean_g - xhat * mean_g_xhat);
    }
  }
}

}  // namespace varnik::autograd::ops
