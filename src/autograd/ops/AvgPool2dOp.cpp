#include "autograd/ops/AvgPool2dOp.h"

#include "autograd/Vectorize.h"
#include "autograd/ops/OpChecks.h"
#include "autograd/ops/PoolPlanes.h"

namespace varnik::autograd::ops {

namespace {
constexpr const char* kOp = "AvgPool2dOp";
constexpr const char* kFactors = "channels * in_h * in_w";

// The divisor of every window, padding included.
float window_area(const Conv2dGeometry& g) { return static_cast<float>(int64_t{g.kernel_size} * g.kernel_size); }

// The common 2 x 2 window at stride 2 without padding, on `planes` planes: output
// row oy reads image rows 2 oy and 2 oy + 1 (top, bottom). The sum starts from 0
// and runs in row-major order, as for every window, so the bits are the same.
OSTREL_VECTOR_CLONES void average_planes_2x2(const float* __restrict image, int64_t planes, const Conv2dGeometry& g,
                                             float* __restrict out) {
  const int64_t ow = g.out_w();
  for (int64_t plane = 0; plane < planes; ++plane, image += int64_t{g.in_h} * g.in_w) {
    for (int64_t oy = 0; oy < g.out_h(); ++oy, out += ow) {
      const float* top = image + 2 * oy * g.in_w;
      const float* bottom = top + g.in_w;
      for (int64_t ox = 0; ox < ow; ++ox) {
        const float sum = (((0.0f + top[2 * ox]) + top[2 * ox + 1]) + bottom[2 * ox]) + bottom[2 * ox + 1];
        out[ox] = sum / 4.0f;
      }
    }
  }
}

OSTREL_VECTOR_CLONES void spread_planes_2x2(const float* __restrict out_grad, int64_t planes, const Conv2dGeometry& g,
                                            float* __restrict grad) {
  const int64_t ow = g.out_w();
  for (int64_t plane = 0; plane < planes; ++plane, grad += int64_t{g.in_h} * g.in_w) {
    for (int64_t oy = 0; oy < g.out_h(); ++oy, out_grad += ow) {
      float* top = grad + 2 * oy * g.in_w;
      float* bottom = top + g.in_w;
      for (int64_t ox = 0; ox < ow; ++ox) {
        const float share = out_grad[ox] / 4.0f;
        top[2 * ox] += share;
        top[2 * ox + 1] += share;
        bottom[2 * ox] += share;
        bottom[2 * ox + 1] += share;
      }
    }
  }
}

// One window alone: the sum from 0 in row-major order, over the area.
float window_average(const float* plane, const Conv2dGeometry& g, Conv2dGeometry::Span rows,
                     Conv2dGeometry::Span cols) {
  float sum = 0.0f;
  for (int64_t y = rows.begin; y < rows.end; ++y) {
    for (int64_t x = cols.begin; x < cols.end; ++x) sum += plane[y * g.in_w + x];
  }
  return sum / window_area(g);
}

// The windows `inner` of one output row, all inside the image's width, side by
// side: one window position (y, kx) at a time, in row-major order, across all of
// them, so every sum takes the same terms in the same order as alone. Stride: the
// windows' stride when it is known at compile time (0: g.stride), which lets the
// loops vectorize.
template <int Stride>
void average_inner_windows(const float* plane, const Conv2dGeometry& g, Conv2dGeometry::Span rows,
                           Conv2dGeometry::Span inner, float* __restrict out) {
  const int64_t count = inner.end - inner.begin;
  const int64_t s = Stride > 0 ? Stride : g.stride;
  const int64_t first_x = inner.begin * s - g.pad;  // the first window's first column
  for (int64_t j = 0; j < count; ++j) out[j] = 0.0f;
  for (int64_t y = rows.begin; y < rows.end; ++y) {
    for (int64_t kx = 0; kx < g.kernel_size; ++kx) {
      const float* values = plane + y * g.in_w + first_x + kx;
      for (int64_t j = 0; j < count; ++j) out[j] += values[j * s];
    }
  }
  const float area = window_area(g);
  for (int64_t j = 0; j < count; ++j) out[j] /= area;
}

// Every other window, row by row: the windows over padding columns alone, the
// others side by side.
void average_planes(const float* image, int64_t planes, const Conv2dGeometry& g, float* out) {
  const int64_t oh = g.out_h();
  const int64_t ow = g.out_w();
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  const Conv2dGeometry::Span inner = g.inner_output_cols();
  for (int64_t plane = 0; plane < planes; ++plane, image += plane_size) {
    for (int64_t oy = 0; oy < oh; ++oy, out += ow) {
      const Conv2dGeometry::Span rows = g.window_rows(oy);
      for (int64_t ox = 0; ox < inner.begin; ++ox) out[ox] = window_average(image, g, rows, g.window_cols(ox));
      const auto inner_windows = g.stride == 1   ? average_inner_windows<1>
                                 : g.stride == 2 ? average_inner_windows<2>
                                                 : average_inner_windows<0>;
      inner_windows(image, g, rows, inner, out + inner.begin);
      for (int64_t ox = inner.end; ox < ow; ++ox) out[ox] = window_average(image, g, rows, g.window_cols(ox));
    }
  }
}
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
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;

  for_plane_blocks(samples * g.in_channels, plane_size, [&](int64_t first, int64_t last) {
    const float* image = input_->data.data() + first * plane_size;
    float* out = out_->data.data() + first * g.positions();
    if (is_2x2(g)) {
      average_planes_2x2(image, last - first, g, out);
    } else {
      average_planes(image, last - first, g, out);
    }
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
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;

  for_plane_blocks(samples * g.in_channels, plane_size, [&](int64_t first, int64_t last) {
    float* grad = input.grad.data() + first * plane_size;
    const float* out_grad = out_->grad.data() + first * g.positions();
    if (is_2x2(g)) {
      spread_planes_2x2(out_grad, last - first, g, grad);
      return;
    }
    g.for_each_window(last - first, [&](int64_t at, Conv2dGeometry::Span rows, Conv2dGeometry::Span cols) {
      const float share = *out_grad++ / area;
      for (int64_t y = rows.begin; y < rows.end; ++y) {
        float* row = grad + at + y * g.in_w;
        for (int64_t x = cols.begin; x < cols.end; ++x) row[x] += share;
      }
    });
  });
}

}  // namespace varnik::autograd::ops
