#include "layers/Conv2dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/Random.h"
#include "autograd/ops/Conv2dOp.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace varnik::layers {
namespace {

using autograd::Matrix;
using autograd::ops::Conv2dOp;

// Validates before anything is allocated or drawn.
Matrix checked_filter_bank(int in_channels, int out_channels, int in_h, int in_w, int kernel_size, int stride,
                           int pad) {
  Conv2dOp::check_geometry("Conv2dLayer", in_channels, out_channels, in_h, in_w, kernel_size, stride, pad);
  return Matrix::zeros(out_channels, in_channels * kernel_size * kernel_size);
}

// One normal deviate by the polar method from a fresh pair of generator outputs,
// rejecting pairs outside the unit disc (or at its centre); the pair's second
// deviate is discarded.
float polar_normal(std::mt19937& generator) {
  for (;;) {
    const float u1 = static_cast<float>(generator()) * 0x1p-31f - 1.0f;
    const float u2 = static_cast<float>(generator()) * 0x1p-31f - 1.0f;
    const float s = u1 * u1 + u2 * u2;
    if (s > 1.0f || s == 0.0f) continue;
    const float factor = std::sqrt((-2.0f * std::log(s)) / s);
    return u1 * factor;
  }
}

}  // namespace

Conv2dLayer::Conv2dLayer(int in_channels, int out_channels, int in_h, int in_w, int kernel_size, int stride,
                         int pad, std::optional<uint32_t> seed)
    : weight(checked_filter_bank(in_channels, out_channels, in_h, in_w, kernel_size, stride, pad), true),
      bias(Matrix::zeros(1, out_channels), true),
      in_channels(in_channels),
      out_channels(out_channels),
      in_h(in_h),
      in_w(in_w),
      kernel_size(kernel_size),
      stride(stride),
      pad(pad) {
  initialise_weights(seed);
}

void Conv2dLayer::initialise_weights(std::optional<uint32_t> seed) {
  if (weight.data.size() == 0) return;
  const float stddev = std::sqrt(2.0f / static_cast<float>(in_channels * kernel_size * kernel_size));
  const auto own = autograd::SeededGenerator::for_seed(seed);
  autograd::GeneratorLock lock(own.get());
  std::mt19937& generator = lock.engine();
  float* w = weight.data.data();
  for (int64_t k = 0; k < weight.data.size(); ++k) w[k] = stddev * polar_normal(generator);
}

core::Tensor* Conv2dLayer::forward(core::Tensor* input) {
  autograd::Tape* tape = autograd::get_active_tape();
  core::Tensor& x = require_input(input, "Conv2dLayer");
  const int64_t expected = int64_t{in_channels} * in_h * in_w;
  if (x.data.cols() != expected) {
    throw std::invalid_argument("Conv2dLayer.forward: input has " + std::to_string(x.data.cols()) +
                                " columns, expected " + std::to_string(expected) + " (in_channels * in_h * in_w)");
  }
  const int out_h = static_cast<int>(Conv2dOp::output_size(in_h, kernel_size, stride, pad));
  const int out_w = static_cast<int>(Conv2dOp::output_size(in_w, kernel_size, stride, pad));
  const bool needs_grad = tape->record_ops() && (x.requires_grad || weight.requires_grad || bias.requires_grad);
  core::Tensor* out =
      tape->alloc_tensor(autograd::arena_extent(x.data.rows()), out_channels * out_h * out_w, needs_grad);
  auto op = std::make_shared<Conv2dOp>(&x, &weight, &bias, out, in_channels, out_channels, in_h, in_w, kernel_size,
                                       stride, pad);
  op->forward();
  tape->record_op(op);
  return out;
}

}  // namespace varnik::layers
