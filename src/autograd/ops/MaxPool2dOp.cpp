#include "autograd/ops/MaxPool2dOp.h"

#include "autograd/Vectorize.h"
#include "autograd/ops/OpChecks.h"
#include "autograd/ops/PoolPlanes.h"
#include "autograd/ops/VectorMath.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {

namespace {
constexpr const char* kOp = "MaxPool2dOp";
constexpr const char* kFactors = "channels * in_h * in_w";

// Whether v replaces the current best: a strictly larger number, or the first NaN.
// This ranks the values (every NaN above every number, equal numbers alike), and
// the first value of the highest rank wins; so pairs may be decided in any
// grouping, as long as the earlier value of each pair stays on the left.
// Bitwise operators rather than || and &&, which would become branches.
inline bool beats(float v, float best) { return (v > best) | (std::isnan(v) & !std::isnan(best)); }

// The common 2 x 2 window at stride 2 without padding, on `planes` planes from
// `image`: output row oy reads image rows 2 oy and 2 oy + 1. The window (a b / c d)
// is decided as (a b), (c d), then the two winners: the same value and position
// as the row-major scan, without a branch, so the rows vectorize.
OSTREL_VECTOR_CLONES void max_planes_2x2(const float* __restrict image, int64_t planes, const Conv2dGeometry& g,
                                         float* __restrict out, int32_t* __restrict chosen) {
  const int64_t oh = g.out_h();
  const int64_t ow = g.out_w();
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  const int32_t in_w = g.in_w;
  for (int64_t plane = 0; plane < planes; ++plane, image += plane_size) {
    for (int64_t oy = 0; oy < oh; ++oy, out += ow, chosen += ow) {
      const auto top_at = static_cast<int32_t>(2 * oy * in_w);
      const float* top = image + top_at;
      const float* bottom = top + in_w;
      for (int64_t ox = 0; ox < ow; ++ox) {
        const float a = top[2 * ox];
        const float b = top[2 * ox + 1];
        const float c = bottom[2 * ox];
        const float d = bottom[2 * ox + 1];
        const bool right_top = beats(b, a);
        const bool right_bottom = beats(d, c);
        const float best_top = pick(right_top, b, a);
        const float best_bottom = pick(right_bottom, d, c);
        const bool bottom_wins = beats(best_bottom, best_top);
        out[ox] = pick(bottom_wins, best_bottom, best_top);
        const int32_t offset = bottom_wins ? in_w + int32_t{right_bottom} : int32_t{right_top};
        chosen[ox] = top_at + 2 * static_cast<int32_t>(ox) + offset;
      }
    }
  }
}

// One window alone, in row-major order.
void max_window(const float* plane, const Conv2dGeometry& g, Conv2dGeometry::Span rows, Conv2dGeometry::Span cols,
                float* out, int32_t* chosen) {
  int64_t best_at = rows.begin * g.in_w + cols.begin;
  float best = plane[best_at];
  for (int64_t y = rows.begin; y < rows.end; ++y) {
    for (int64_t x = cols.begin; x < cols.end; ++x) {
      const bool better = beats(plane[y * g.in_w + x], best);
      best = pick(better, plane[y * g.in_w + x], best);
      best_at = better ? y * g.in_w + x : best_at;
    }
  }
  *out = best;
  *chosen = static_cast<int32_t>(best_at);
}

// The windows `inner` of one output row, all inside the image's width, side by
// side: one window position (y, kx) at a time, in row-major order, across all of
// them. Each window sees the same comparisons in the same order as alone, but the
// windows no longer wait for each other's, so their comparisons overlap.
// Stride: the windows' stride when it is known at compile time (0: g.stride),
// which lets the loops vectorize.
template <int Stride>
void max_inner_windows(const float* plane, const Conv2dGeometry& g, Conv2dGeometry::Span rows,
                       Conv2dGeometry::Span inner, float* __restrict out, int32_t* __restrict chosen) {
  const int64_t count = inner.end - inner.begin;
  const int64_t s = Stride > 0 ? Stride : g.stride;
  const int64_t first_x = inner.begin * s - g.pad;  // the first window's first column
  for (int64_t y = rows.begin; y < rows.end; ++y) {
    for (int64_t kx = 0; kx < g.kernel_size; ++kx) {
      const int64_t at = y * g.in_w + first_x + kx;
      const float* values = plane + at;
      if (y == rows.begin && kx == 0) {
        for (int64_t j = 0; j < count; ++j) {
          out[j] = values[j * s];
          chosen[j] = static_cast<int32_t>(at + j * s);
        }
        continue;
      }
      for (int64_t j = 0; j < count; ++j) {
        const bool better = beats(values[j * s], out[j]);
        out[j] = pick(better, values[j * s], out[j]);
        chosen[j] = better ? static_cast<int32_t>(at + j * s) : chosen[j];
      }
    }
  }
}

// Every other window, row by row: the windows over padding columns alone, the
// others side by side.
void max_planes(const float* image, int64_t planes, const Conv2dGeometry& g, float* out, int32_t* chosen) {
  const int64_t oh = g.out_h();
  const int64_t ow = g.out_w();
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  const Conv2dGeometry::Span inner = g.inner_output_cols();
  for (int64_t plane = 0; plane < planes; ++plane, image += plane_size) {
    for (int64_t oy = 0; oy < oh; ++oy, out += ow, chosen += ow) {
      const Conv2dGeometry::Span rows = g.window_rows(oy);
      for (int64_t ox = 0; ox < inner.begin; ++ox) max_window(image, g, rows, g.window_cols(ox), out + ox, chosen + ox);
      const auto inner_windows =
          g.stride == 1 ? max_inner_windows<1> : g.stride == 2 ? max_inner_windows<2> : max_inner_windows<0>;
      inner_windows(image, g, rows, inner, out + inner.begin, chosen + inner.begin);
      for (int64_t ox = inner.end; ox < ow; ++ox) max_window(image, g, rows, g.window_cols(ox), out + ox, chosen + ox);
    }
  }
}
}  // namespace

MaxPool2dOp::MaxPool2dOp(Tensor* input, Tensor* out, const Conv2dGeometry& geometry)
    : input_(input), out_(out), geometry_(geometry) {
  geometry_.check_pooling(kOp);
}

void MaxPool2dOp::forward() {
  const Conv2dGeometry& g = geometry_;
  geometry_.require_input_columns(input_->data.cols(), kOp, kFactors);
  const int64_t samples = input_->data.rows();
  prepare_output(*out_, samples, g.output_size());
  chosen_.resize(static_cast<std::size_t>(samples * g.output_size()));

  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  const int64_t per_plane = g.positions();
  const float* image = input_->data.data();
  float* out = out_->data.data();
  int32_t* chosen = chosen_.data();
  for_plane_blocks(samples * g.in_channels, plane_size, [&](int64_t first, int64_t last) {
    const float* from = image + first * plane_size;
    if (is_2x2(g)) {
      max_planes_2x2(from, last - first, g, out + first * per_plane, chosen + first * per_plane);
    } else {
      max_planes(from, last - first, g, out + first * per_plane, chosen + first * per_plane);
    }
  });
}

void MaxPool2dOp::backward() {
  Tensor& input = *input_;
  if (!input.requires_grad) return;
  const Conv2dGeometry& g = geometry_;
  geometry_.require_input_columns(input.data.cols(), kOp, kFactors);
  const int64_t samples = input.data.rows();
  require_grad_shape(input, kOp, "input");
  require_shape(*out_, samples, g.output_size(), kOp, "output");
  require_grad_shape(*out_, kOp, "output");
  if (chosen_.size() != static_cast<std::size_t>(samples * g.output_size())) {
    throw std::invalid_argument(std::string(kOp) + ": no forward for a batch of " + std::to_string(samples) +
                                " rows precedes backward");
  }
  const int64_t per_plane = g.positions();
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  float* grad = input.grad.data();
  const float* out_grad = out_->grad.data();
  const int32_t* chosen = chosen_.data();
  for_plane_blocks(samples * g.in_channels, plane_size, [&](int64_t first, int64_t last) {
    for (int64_t plane = first; plane < last; ++plane) {
      float* plane_grad = grad + plane * plane_size;
      for (int64_t q = plane * per_plane; q < (plane + 1) * per_plane; ++q) plane_grad[chosen[q]] += out_grad[q];
    }
  });
}

}  // namespace varnik::autograd::ops
