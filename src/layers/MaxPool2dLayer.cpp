#include "layers/MaxPool2dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/MaxPool2dOp.h"

#include <memory>

namespace varnik::layers {

MaxPool2dLayer::MaxPool2dLayer(int channels, int in_h, int in_w, int kernel_size, std::optional<int> stride, int pad)
    : geometry_(
          autograd::ops::Conv2dGeometry::pooling(channels, in_h, in_w, kernel_size, stride, pad, "MaxPool2dLayer")) {}

core::Tensor* MaxPool2dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "MaxPool2dLayer");
  geometry_.require_input_columns(x.data.cols(), "MaxPool2dLayer.forward", "channels * in_h * in_w");
  core::Tensor* out = tape.alloc_tensor(autograd::arena_extent(x.data.rows()),
                                        static_cast<int>(geometry_.output_size()), x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::MaxPool2dOp>(&x, out, geometry_));
  return out;
}

}  // namespace varnik::layers
