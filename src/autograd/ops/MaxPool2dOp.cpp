/*
 * Takes the largest value of every window and records where it stood, so that backward can send
 * each output gradient there without comparing again. Values and positions are written in the
 * order in which for_each_window visits the windows, and backward walks them in that order, plane
 * after plane. A forward for the same batch size must therefore precede backward.
 */
#include "autograd/ops/MaxPool2dOp.h"

#include "autograd/ops/OpChecks.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {

namespace {
constexpr const char* kOp = "MaxPool2dOp";
constexpr const char* kFactors = "channels * in_h * in_w";

// Whether v replaces the current best: a strictly larger number, or the first NaN.
inline bool beats(float v, float best) { return v > best || (std::isnan(v) && !std::isnan(best)); }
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

  const float* image = input_->data.data();
  float* out = out_->data.data();
  int32_t* chosen = chosen_.data();
  g.for_each_window(samples * g.in_channels, [&](int64_t first, Conv2dGeometry::Span rows, Conv2dGeometry::Span cols) {
    const float* plane = image + first;
    // The search starts from a real element of the window and not from a fixed low value, so a
    // window of negative numbers still yields its own maximum and a valid position.
    int64_t best_at = rows.begin * g.in_w + cols.begin;
    float best = plane[best_at];
    for (int64_t y = rows.begin; y < rows.end; ++y) {
      const float* row = plane + y * g.in_w;
      for (int64_t x = cols.begin; x < cols.end; ++x) {
        if (beats(row[x], best)) {
          best = row[x];
          // The position counts from the start of the channel's plane, not of the batch: row 2,
          // column 1 of a plane 5 wide is 11. backward depends on this when it adds the position
          // to its plane pointer.
          best_at = y * g.in_w + x;
        }
      }
    }
    *out++ = best;
    *chosen++ = static_cast<int32_t>(best_at);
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
  // The size of chosen_ shows which batch size the latest forward had; with another one, the loop
  // below would pair gradients with wrong positions or run past the end.
  if (chosen_.size() != static_cast<std::size_t>(samples * g.output_size())) {
    throw std::invalid_argument(std::string(kOp) + ": no forward for a batch of " + std::to_string(samples) +
                                " rows precedes backward");
  }
  const int64_t planes = samples * g.in_channels;
  const int64_t per_plane = g.positions();
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  float* grad = input.grad.data();
  const float* out_grad = out_->grad.data();
  const int32_t* chosen = chosen_.data();
  // grad moves on by one plane per round, while out_grad and chosen advance by one per window and
  // are never reset.
  for (int64_t plane = 0; plane < planes; ++plane, grad += plane_size) {
    for (int64_t q = 0; q < per_plane; ++q, ++out_grad, ++chosen) grad[*chosen] += *out_grad;
  }
}

}  // namespace varnik::autograd::ops
