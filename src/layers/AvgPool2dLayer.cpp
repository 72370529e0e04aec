/*
 * Sets up a pooling geometry once, then for each forward allocates an output on the active tape
 * and runs an average-pooling op into it.
 */
#include "layers/AvgPool2dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/AvgPool2dOp.h"

#include <memory>

namespace varnik::layers {

// Pooling keeps the channel count, hence channels twice. Without a stride, a kernel of 2 moves by
// 2 and its windows do not overlap.
AvgPool2dLayer::AvgPool2dLayer(int channels, std::optional<int> in_h, std::optional<int> in_w, int kernel_size,
                                std::optional<int> stride, int pad)
    : geometry_({channels, channels, 0, 0, kernel_size, stride.value_or(kernel_size), pad}, in_h, in_w,
                ImageGeometry::Kind::pooling, "AvgPool2dLayer") {}

core::Tensor* AvgPool2dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "AvgPool2dLayer");
  const autograd::ops::Conv2dGeometry& geometry = geometry_.for_input(x.data.cols(), "AvgPool2dLayer.forward");
  // Allocated before the op is built, because the op takes the output's address.
  core::Tensor* out = tape.alloc_tensor(autograd::arena_extent(x.data.rows()),
                                        static_cast<int>(geometry.output_size()), x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::AvgPool2dOp>(&x, out, geometry));
  return out;
}

}  // namespace varnik::layers
