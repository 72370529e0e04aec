/*
 * Builds a convolution's filter bank and bias and records one op over them per forward. The image
 * size, given or inferred, belongs to geometry_; the weights do not depend on it and are drawn at
 * construction either way. forward consults the geometry before the tape allocates, so a wrong
 * column count leaves nothing behind on the tape.
 */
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

// The two zeros hold the place of the image height and width, which ImageGeometry overwrites. The
// filter width needs neither: 3 input channels and a kernel of 5 give patches of 75.
Conv2dGeometry window(int in_channels, int out_channels, int kernel_size, int stride, int pad) {
  return {in_channels, out_channels, 0, 0, kernel_size, stride, pad};
}

}  // namespace

Conv2dLayer::Conv2dLayer(int in_channels, int out_channels, std::optional<int> in_h, std::optional<int> in_w,
                         int kernel_size, int stride, int pad, std::optional<uint32_t> seed)
    : geometry_(window(in_channels, out_channels, kernel_size, stride, pad), in_h, in_w,
                ImageGeometry::Kind::convolution, "Conv2dLayer"),
      weight_(Matrix::zeros(out_channels, window(in_channels, out_channels, kernel_size, stride, pad).patch_length()),
              true),
      bias_(Matrix::zeros(1, out_channels), true) {
  initialise_weights(seed);
}

void Conv2dLayer::initialise_weights(std::optional<uint32_t> seed) {
  // An empty bank has nothing to draw, and with no columns the division below would be by zero.
  if (weight_.data.size() == 0) return;
  // The column count is the fan-in: 3 input channels with a 3 x 3 kernel give 27, so stddev is
  // sqrt(2 / 27), about 0.272.
  const float stddev = std::sqrt(2.0f / static_cast<float>(weight_.data.cols()));
  const auto own = autograd::SeededGenerator::for_seed(seed);
  autograd::GeneratorLock lock(own.get());
  std::mt19937& generator = lock.engine();
  float* w = weight_.data.data();
  for (int64_t k = 0; k < weight_.data.size(); ++k) w[k] = stddev * autograd::polar_normal(generator);
}

core::Tensor* Conv2dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "Conv2dLayer");
  // With the size left open, the first call also fixes it, so later inputs must have the same
  // column count.
  const Conv2dGeometry& geometry = geometry_.for_input(x.data.cols(), "Conv2dLayer.forward");
  const bool needs_grad = x.requires_grad || weight_.requires_grad || bias_.requires_grad;
  core::Tensor* out = tape.alloc_tensor(autograd::arena_extent(x.data.rows()),
                                        static_cast<int>(geometry.output_size()), needs_grad);
  tape.run_op(std::make_shared<Conv2dOp>(&x, &weight_, &bias_, out, geometry));
  return out;
}

}  // namespace varnik::layers
