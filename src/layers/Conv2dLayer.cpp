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
using autograd::ops::Conv2dGeometry;
using autograd::ops::Conv2dOp;

// Validates before anything is allocated or drawn.
Matrix checked_filter_bank(const Conv2dGeometry& geometry) {
  geometry.check("Conv2dLayer");
  return Matrix::zeros(geometry.out_channels, geometry.patch_length());
}

}  // namespace

Conv2dLayer::Conv2dLayer(int in_channels, int out_channels, int in_h, int in_w, int kernel_size, int stride,
                         int pad, std::optional<uint32_t> seed)
    : geometry_{in_channels, out_channels, in_h, in_w, kernel_size, stride, pad},
      weight_(checked_filter_bank(geometry_), true),
      bias_(Matrix::zeros(1, out_channels), true) {
  initialise_weights(seed);
}

void Conv2dLayer::initialise_weights(std::optional<uint32_t> seed) {
  if (weight_.data.size() == 0) return;
  const float stddev = std::sqrt(2.0f / static_cast<float>(geometry_.patch_length()));
  const auto own = autograd::SeededGenerator::for_seed(seed);
  autograd::GeneratorLock lock(own.get());
  std::mt19937& generator = lock.engine();
  float* w = weight_.data.data();
  for (int64_t k = 0; k < weight_.data.size(); ++k) w[k] = stddev * autograd::polar_normal(generator);
}

core::Tensor* Conv2dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "Conv2dLayer");
  geometry_.require_input_columns(x.data.cols(), "Conv2dLayer.forward", "in_channels * in_h * in_w");
  const bool needs_grad = x.requires_grad || weight_.requires_grad || bias_.requires_grad;
  core::Tensor* out = tape.alloc_tensor(autograd::arena_extent(x.data.rows()),
                                        static_cast<int>(geometry_.output_size()), needs_grad);
  tape.run_op(std::make_shared<Conv2dOp>(&x, &weight_, &bias_, out, geometry_));
  return out;
}

}  // namespace varnik::layers
