#include "autograd/ops/AvgPool2dOp.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {
constexpr const char* kOp = "AvgPool2dOp";
constexpr const char* kFactors = "channels * in_h * in_w";
}  // namespace

AvgPool2dOp::AvgPool2dOp(Tensor* input, Tensor* out, const Conv2dGeometry& geometry)
    : input_(input), out_(out), geometry_(geometry) {
  geometry_.check_pooling(kOp);
}

void AvgPool2dOp::forward() {
  const Conv2dGeometry& g = geometry_;
  g.require_input_columns(input_->data.cols(), kOp, kFactors);
  const int64_t samples = input_->data.rows();
  const int64_t planes = samples * g.in_channels;
  const int64_t oh = g.out_h();
  const int64_t ow = g.out_w();
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  const float window_size = static_cast<float>(int64_t{g.kernel_size} * g.kernel_size);
  prepare_output(*out_, samples, g.output_size());

  const float* image = input_->data.data();
  float* out = out_->data.data();
  for (int64_t plane = 0; plane < planes; ++plane, image += plane_size) {
    for (int64_t oy = 0; oy < oh; ++oy) {
      const Conv2dGeometry::Span rows = g.window_rows(oy);
      for (int64_t ox = 0; ox < ow; ++ox, ++out) {
        const Conv2dGeometry::Span cols = g.window_cols(ox);
        float sum = 0.0f;
        for (int64_t y = rows.begin; y < rows.end; ++y) {
          const float* row = image + y * g.in_w;
          for (int64_t x = cols.begin; x < cols.end; ++x) sum += row[x];
        }
        *out = sum / window_size;
      }
    }
  }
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
  const int64_t planes = samples * g.in_channels;
  const int64_t oh = g.out_h();
  const int64_t ow = g.out_w();
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  const float window_size = static_cast<float>(int64_t{g.kernel_size} * g.kernel_size);

  float* grad = input.grad.data();
  const float* out_grad = out_->grad.data();
  for (int64_t plane = 0; plane < planes; ++plane, grad += plane_size) {
    for (int64_t oy = 0; oy < oh; ++oy) {
      const Conv2dGeometry::Span rows = g.window_rows(oy);
      for (int64_t ox = 0; ox < ow; ++ox, ++out_grad) {
        const Conv2dGeometry::Span cols = g.window_cols(ox);
        const float share = *out_grad / window_size;
        for (int64_t y = rows.begin; y < rows.end; ++y) {
          float* row = grad + y * g.in_w;
          for (int64_t x = cols.begin; x < cols.end; ++x) row[x] += share;
        }
      }
    }
  }
}

}  // namespace varnik::autograd::ops
