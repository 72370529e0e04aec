/*
 * Averages square windows of each image channel and spreads the gradient back evenly over the same
 * windows. Both passes let the geometry walk the windows and move through the output with a single
 * running pointer, so they depend on windows being visited in the order the output stores them. No
 * values are kept between the passes; backward only needs the output's shape and gradient.
 */
#include "autograd/ops/AvgPool2dOp.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {
constexpr const char* kOp = "AvgPool2dOp";
constexpr const char* kFactors = "channels * in_h * in_w";

// The divisor of every window, padding included.
float window_area(const Conv2dGeometry& g) { return static_cast<float>(int64_t{g.kernel_size} * g.kernel_size); }
}  // namespace

AvgPool2dOp::AvgPool2dOp(Tensor* input, Tensor* out, const Conv2dGeometry& geometry)
    : input_(input), out_(out), geometry_(geometry) {
  geometry_.check_pooling(kOp);
}

void AvgPool2dOp::forward() {
  const Conv2dGeometry& g = geometry_;
  g.require_input_columns(input_->data.cols(), kOp, kFactors);
  const int64_t samples = input_->data.rows();
  prepare_output(*out_, samples, g.output_size());
  const float area = window_area(g);

  const float* image = input_->data.data();
  float* out = out_->data.data();
  // Samples and channels are walked as one run of planes; first is the offset of the window's
  // plane in the batch, to which row and column are added.
  g.for_each_window(samples * g.in_channels, [&](int64_t first, Conv2dGeometry::Span rows, Conv2dGeometry::Span cols) {
    float sum = 0.0f;
    for (int64_t y = rows.begin; y < rows.end; ++y) {
      const float* row = image + first + y * g.in_w;
      for (int64_t x = cols.begin; x < cols.end; ++x) sum += row[x];
    }
    *out++ = sum / area;
  });
}

void AvgPool2dOp::backward() {
  Tensor& input = *input_;
  if (!input.requires_grad) return;
  const Conv2dGeometry& g = geometry_;
  g.require_input_columns(input.data.cols(), kOp, kFactors);
  const int64_t samples = input.data.rows();
  require_grad_shape(input, kOp, "input");
  require_shape(*out_, samples, g.output_size(), kOp, "output");
  require_grad_shape(*out_, kOp, "output");
  const float area = window_area(g);

  float* grad = input.grad.data();
  const float* out_grad = out_->grad.data();
  g.for_each_window(samples * g.in_channels, [&](int64_t first, Conv2dGeometry::Span rows, Conv2dGeometry::Span cols) {
    // A window of area 4 with gradient 8 adds 2 to each image position it covers; the shares of
    // padding positions are dropped.
    const float share = *out_grad++ / area;
    for (int64_t y = rows.begin; y < rows.end; ++y) {
      float* row = grad + first + y * g.in_w;
      for (int64_t x = cols.begin; x < cols.end; ++x) row[x] += share;
    }
  });
}

}  // namespace varnik::autograd::ops
