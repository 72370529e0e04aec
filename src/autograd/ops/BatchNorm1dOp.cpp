/*
 * Normalises each feature column, then applies a learned scale and shift. A training forward takes
 * mean and variance from the batch, updates the running statistics and keeps the normalised input
 * and inverse deviations, which backward reads; an evaluation forward uses the running statistics
 * instead. The two sum buffers are scratch shared by all passes, so their meaning changes from
 * step to step and a value in them lasts only until the next use.
 */
#include "autograd/ops/BatchNorm1dOp.h"

#include "autograd/Vectorize.h"

#include "autograd/ops/ColumnSums.h"
#include "autograd/ops/OpChecks.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {
namespace {

constexpr const char* kOp = "BatchNorm1dOp";

void require_row(const Matrix& m, int64_t features, const char* role) {
  if (m.has_shape(1, features)) return;
  throw std::invalid_argument(std::string(kOp) + ": " + role + " is " + shape_text(m) + ", expected " +
                              shape_text(1, features));
}

// y[i][j] = (x[i][j] - shift_in[j]) * s[j] * g[j] + b[j], the last step fused;
// with shift_in null the subtraction and the multiplication by s are skipped.
OSTREL_VECTOR_CLONES void normalise_rows(const float* __restrict x, const float* __restrict shift_in,
                                         const float* __restrict s, const float* __restrict g,
                                         const float* __restrict b, float* __restrict y, int64_t n, int64_t f) {
  for (int64_t i = 0; i < n; ++i) {
    const float* xr = x + i * f;
    float* yr = y + i * f;
    if (shift_in == nullptr) {
      // Training passes rows that are already normalised, so only scale and shift remain.
      for (int64_t j = 0; j < f; ++j) yr[j] = std::fmaf(xr[j], g[j], b[j]);
    } else {
      for (int64_t j = 0; j < f; ++j) yr[j] = std::fmaf((xr[j] - shift_in[j]) * s[j], g[j], b[j]);
    }
  }
}

// dx += (is / n) * (n * dxh - s1 - xh * s2), in the fused steps of the gradient.
OSTREL_VECTOR_CLONES void add_input_gradient(const float* __restrict dxh, const float* __restrict xh,
                                             const float* __restrict s1, const float* __restrict s2,
                                             const float* __restrict is, float* __restrict dx, int64_t n,
                                             int64_t f) {
  const float n_f = static_cast<float>(n);
  const float inv_n = 1.0f / n_f;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < f; ++j) {
      const int64_t k = i * f + j;
      // t gathers the bracket in two fused steps before the scaled add. Example, ignoring eps:
      // inputs 1 and 3 normalise to -1 and 1; with dxh = 1 and 0, s1 is 1 and s2 is -1, and t ends
      // as 0 in both rows. That is right, since two distinct values normalise to -1 and 1 wherever
      // they lie.
      float t = std::fmaf(n_f, dxh[k], -s1[j]);
      t = std::fmaf(-xh[k], s2[j], t);
      dx[k] = std::fmaf(is[j] * inv_n, t, dx[k]);
    }
  }
}

}  // namespace

// The feature count is the scale's length; every other operand must agree with it.
void BatchNorm1dOp::check_parameters() const {
  const int64_t features = scale_->data.cols();
  require_row(scale_->data, features, "scale");
  if (input_->data.cols() != features) {
    throw std::invalid_argument(std::string(kOp) + ": input has " + std::to_string(input_->data.cols()) +
                                " columns, expected " + std::to_string(features));
  }
  require_row(shift_->data, features, "shift");
  require_row(*running_mean_, features, "running_mean");
  require_row(*running_var_, features, "running_var");
}

void BatchNorm1dOp::forward() {
  check_parameters();
  prepare_output(*out_, input_->data.rows(), input_->data.cols());
  // The mode is read through a pointer at each call, so a recorded op follows a later switch
  // between training and evaluation.
  if (*training_) {
    forward_training();
  } else {
    forward_evaluation();
  }
}

void BatchNorm1dOp::forward_training() {
  const int64_t n = input_->data.rows();
  const int64_t f = input_->data.cols();
  // No rows, no statistics: the running statistics must not become NaN.
  if (n == 0) return;
  const float* x = input_->data.data();
  const float inv_n = 1.0f / static_cast<float>(n);

  column_sums(n, f, sums_, [x](int64_t k) { return x[k]; });
  // The mean is formed in place and lives in sums_ until the running mean is updated below;
  // nothing in between may reuse that buffer. The same holds for var in sums2_.
  float* mean = sums_.data();
  for (int64_t j = 0; j < f; ++j) mean[j] *= inv_n;

  centered_.resize(n, f);
  float* c = centered_.data();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < f; ++j) c[i * f + j] = x[i * f + j] - mean[j];
  }

  column_sums(n, f, sums2_, [c](int64_t k) { return c[k] * c[k]; });
  float* var = sums2_.data();
  for (int64_t j = 0; j < f; ++j) var[j] *= inv_n;

  inv_std_.resize(1, f);
  float* is = inv_std_.data();
  // eps_ keeps the quotient finite for a constant column, whose variance is 0.
  for (int64_t j = 0; j < f; ++j) is[j] = std::sqrt(1.0f / (var[j] + eps_));

  x_hat_.resize(n, f);
  float* xh = x_hat_.data();
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < f; ++j) xh[i * f + j] = c[i * f + j] * is[j];
  }

  const float decay = 1.0f - momentum_;
  const auto rows = static_cast<uint32_t>(n);
  // The batch is normalised with the variance divided by n, while the running variance takes the
  // one divided by n - 1: for 4 rows the factor is 4 / 3. A single row keeps factor 1, which
  // avoids dividing by zero.
  const float unbias = rows < 2 ? 1.0f : static_cast<float>(rows) / static_cast<float>(rows - 1);
  const float var_weight = momentum_ * unbias;
  float* rm = running_mean_->data();
  float* rv = running_var_->data();
  for (int64_t j = 0; j < f; ++j) {
    // momentum_ is the weight of the new batch, not of the history: with 0.1, an old mean of 2 and
    // a batch mean of 4 give 0.4 + 1.8 = 2.2.
    rm[j] = std::fmaf(mean[j], momentum_, rm[j] * decay);
    rv[j] = std::fmaf(var[j], var_weight, rv[j] * decay);
  }

  normalise_rows(xh, nullptr, nullptr, scale_->data.data(), shift_->data.data(), out_->data.data(), n, f);
}

void BatchNorm1dOp::forward_evaluation() {
  const int64_t n = input_->data.rows();
  const int64_t f = input_->data.cols();
  sums_.resize(1, f);
  float* s = sums_.data();
  const float* rm = running_mean_->data();
  const float* rv = running_var_->data();
  // Here sums_ holds inverse deviations. They go there and not into inv_std_, so the values kept
  // by a training forward stay intact.
  for (int64_t j = 0; j < f; ++j) s[j] = std::sqrt(1.0f / (rv[j] + eps_));

  normalise_rows(input_->data.data(), rm, s, scale_->data.data(), shift_->data.data(), out_->data.data(), n, f);
}

void BatchNorm1dOp::backward() {
  // The formulas below hold for batch statistics only; in evaluation mode no gradient is added,
  // not even to scale or shift.
  if (!*training_) return;
  const int64_t n = input_->data.rows();
  const int64_t f = input_->data.cols();
  check_parameters();
  require_shape(*out_, n, f, kOp, "output");
  require_grad_shape(*out_, kOp, "output");
  if (scale_->requires_grad) require_grad_shape(*scale_, kOp, "scale");
  if (shift_->requires_grad) require_grad_shape(*shift_, kOp, "shift");
  if (input_->requires_grad) require_grad_shape(*input_, kOp, "input");
  // Every sum below runs over no rows: nothing to add.
  if (n == 0) return;
  // Shapes are all that is compared, so the caller must keep each backward paired with the latest
  // training forward.
  if (!x_hat_.has_shape(n, f) || !inv_std_.has_shape(1, f)) {
    throw std::invalid_argument(std::string(kOp) + ": no training-mode forward for a " + std::to_string(n) +
                                " x " + std::to_string(f) + " input precedes backward");
  }

  const float* dy = out_->grad.data();
  const float* xh = x_hat_.data();
  if (scale_->requires_grad) {
    // Overwrites the batch mean left by forward, which backward does not need.
    column_sums(n, f, sums_, [dy, xh](int64_t k) { return dy[k] * xh[k]; });
    float* dg = scale_->grad.data();
    for (int64_t j = 0; j < f; ++j) dg[j] += sums_.data()[j];
  }
  if (shift_->requires_grad) {
    column_sums(n, f, sums_, [dy](int64_t k) { return dy[k]; });
    float* db = shift_->grad.data();
    for (int64_t j = 0; j < f; ++j) db[j] += sums_.data()[j];
  }
  if (!input_->requires_grad) return;

  dxhat_.resize(n, f);
  float* dxh = dxhat_.data();
  const float* g = scale_->data.data();
  for (int64_t i = 0; i < n; ++i) {
    // Gradient with respect to the normalised input. It reads the scale's current values, so the
    // scale must not be updated between forward and this step.
    for (int64_t j = 0; j < f; ++j) dxh[i * f + j] = dy[i * f + j] * g[j];
  }
  // The two sums carry the input's influence through the batch mean and the batch variance, which
  // couple all rows of a column. For a single row they cancel the direct term, leaving an input
  // gradient of 0.
  column_sums(n, f, sums_, [dxh](int64_t k) { return dxh[k]; });
  column_sums(n, f, sums2_, [dxh, xh](int64_t k) { return dxh[k] * xh[k]; });
  add_input_gradient(dxh, xh, sums_.data(), sums2_.data(), inv_std_.data(), input_->grad.data(), n, f);
}

}  // namespace varnik::autograd::ops
