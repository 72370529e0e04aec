/*
 * Normalises each group of consecutive columns to zero mean and nearly unit variance, then applies
 * a learned scale and offset per column. checked_groups turns the shapes into a group count, and
 * both passes then walk the input as one flat run of groups. forward stores each group's mean and
 * rstd, and backward combines them with the current input to rebuild the normalised values, so the
 * input must be unchanged between the two.
 */
#include "autograd/ops/LayerNormOp.h"

#include "autograd/Vectorize.h"
#include "autograd/ops/LaneSum.h"
#include "autograd/ops/OpChecks.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "LayerNormOp.forward";
constexpr const char* kBackward = "LayerNormOp.backward";
// One group's moments (about its first value, which spares offset data the
// cancellation of a raw sum of squares), then y = (x - mean) * rstd * w + b.
// Returns mean and rstd.
OSTREL_VECTOR_CLONES std::pair<float, float> normalise_group(const float* __restrict x, const float* __restrict w,
                                                             const float* __restrict b, float* __restrict y,
                                                             int64_t width, float eps) {
  const float inv_width = 1.0f / static_cast<float>(width);
  // For x = {1001, 1003} the shift is 1001, sum 2 and squares 4; mean_shifted is then 1, var 4 / 2
  // - 1 = 1 and mean 1002, so the normalised values are about -1 and 1.
  const float shift = x[0];
  const float sum = lane_sum(width, [x, shift](int64_t j) { return x[j] - shift; });
  const float squares = lane_sum(width, [x, shift](int64_t j) { return (x[j] - shift) * (x[j] - shift); });
  const float mean_shifted = sum * inv_width;
  // Rounding can push the difference slightly below zero for nearly constant groups; the clamp
  // keeps the square root from turning that into NaN.
  const float var = std::fmax(squares * inv_width - mean_shifted * mean_shifted, 0.0f);
  const float mean = shift + mean_shifted;
  const float rstd = 1.0f / std::sqrt(var + eps);
  for (int64_t j = 0; j < width; ++j) y[j] = (x[j] - mean) * rstd * w[j] + b[j];
  return {mean, rstd};
}

// One group's backward: the weight and bias terms added where wanted (dw, db
// null otherwise), then dx (when not null), assigned or added.
OSTREL_VECTOR_CLONES void normalise_group_backward(const float* __restrict x, const float* __restrict dy,
                                                   const float* __restrict w, float mean, float rstd,
                                                   float* __restrict dw, float* __restrict db,
                                                   float* __restrict dx, bool assign_dx, int64_t width) {
  if (dw != nullptr) {
    for (int64_t j = 0; j < width; ++j) dw[j] += dy[j] * ((x[j] - mean) * rstd);
  }
  if (db != nullptr) {
    for (int64_t j = 0; j < width; ++j) db[j] += dy[j];
  }
  // The parameter terms are already added at this point, so an input without a gradient skips only
  // the two sums and the loop below.
  if (dx == nullptr) return;
  const float inv_width = 1.0f / static_cast<float>(width);
  const float mean_g = lane_sum(width, [dy, w](int64_t j) { return dy[j] * w[j]; }) * inv_width;
  const float mean_g_xhat =
      lane_sum(width, [=](int64_t j) { return dy[j] * w[j] * ((x[j] - mean) * rstd); }) * inv_width;
  for (int64_t j = 0; j < width; ++j) {
    const float xhat = (x[j] - mean) * rstd;
    // Removes the parts of g that shift or scale the whole group, since normalising cancels them.
    // With xhat = {-1, 1}, rstd = 1 and g = {1, 0}, mean_g is 0.5 and mean_g_xhat is -0.5, so both
    // terms are 0: two values normalise to -1 and 1 wherever they lie, eps aside.
    const float term = rstd * (dy[j] * w[j] - mean_g - xhat * mean_g_xhat);
    dx[j] = assign_dx ? term : dx[j] + term;
  }
}

}  // namespace

int64_t LayerNormOp::checked_groups(const char* where) const {
  const int64_t width = weight_->data.cols();
  require_shape(*weight_, 1, width, where, "weight");
  require_shape(*bias_, 1, width, where, "bias");
  const int64_t cols = x_->data.cols();
  // Testing width first keeps the remainder from dividing by zero. A 4 x 6 input with width 3
  // passes and yields 4 * 2 = 8 groups.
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
  // Both matrices are resized together, so comparing the rows of mean_ alone is enough, here and
  // in backward.
  if (mean_.rows() != groups) {
    mean_.resize(groups, 1);
    rstd_.resize(groups, 1);
  }
  const float* w = weight_->data.data();
  const float* b = bias_->data.data();
  for (int64_t g = 0; g < groups; ++g) {
    const auto [mean, rstd] =
        normalise_group(x_->data.data() + g * width, w, b, out_->data.data() + g * width, width, eps_);
    mean_.data()[g] = mean;
    rstd_.data()[g] = rstd;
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
  // The stored moments are indexed by group below, so their count has to match the present input.
  if (mean_.rows() != groups) {
    throw std::invalid_argument(std::string(kBackward) + ": input has " + std::to_string(groups) +
                                " groups, the last forward had " + std::to_string(mean_.rows()));
  }
  if (x.requires_grad) require_grad_shape(x, kBackward, "input");
  if (weight.requires_grad) require_grad_shape(weight, kBackward, "weight");
  if (bias.requires_grad) require_grad_shape(bias, kBackward, "bias");
  if (weight.requires_grad) weight.settle_grad();
  if (bias.requires_grad) bias.settle_grad();
  float* dw = weight.requires_grad ? weight.grad.data() : nullptr;
  float* db = bias.requires_grad ? bias.grad.data() : nullptr;
  // Asked once, after the checks and before the loop, since the answer holds for the whole
  // gradient. Every element of x lies in exactly one group, so assigning fills the gradient
  // completely and no old value is read.
  const bool assign_dx = x.requires_grad && x.take_unwritten();
  for (int64_t g = 0; g < groups; ++g) {
    normalise_group_backward(x.data.data() + g * width, out_->grad.data() + g * width, weight.data.data(),
                             mean_.data()[g], rstd_.data()[g], dw, db,
                             x.requires_grad ? x.grad.data() + g * width : nullptr, assign_dx, width);
  }
}

bool LayerNormOp::gradient_targets(std::vector<Tensor*>& targets) const {
  targets.insert(targets.end(), {x_, weight_, bias_});
  return true;
}

}  // namespace varnik::autograd::ops
