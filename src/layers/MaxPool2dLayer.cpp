/*
 * Pools images stored one per row. The constructor gathers the window settings, and forward
 * matches them to the input's column count before it allocates the output and runs the op.
 */
#include "layers/MaxPool2dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/MaxPool2dOp.h"

#include <memory>

namespace varnik::layers {

// Channels appear twice because pooling keeps their number.
MaxPool2dLayer::MaxPool2dLayer(int channels, std::optional<int> in_h, std::optional<int> in_w, int kernel_size,
                                std::optional<int> stride, int pad)
    : geometry_({channels, channels, 0, 0, kernel_size, stride.value_or(kernel_size), pad}, in_h, in_w,
                ImageGeometry::Kind::pooling, "MaxPool2dLayer") {}

core::Tensor* MaxPool2dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "MaxPool2dLayer");
  const autograd::ops::Conv2dGeometry& geometry = geometry_.for_input(x.data.cols(), "MaxPool2dLayer.forward");
  // Rows stay as they are. Two 4 x 4 channels with kernel 2, stride 2 and no padding give 2 * 2 *
  // 2 = 8 columns.
  core::Tensor* out = tape.alloc_tensor(autograd::arena_extent(x.data.rows()),
                                        static_cast<int>(geometry.output_size()), x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::MaxPool2dOp>(&x, out, geometry));
  return out;
}

}  // namespace varnik::layers
