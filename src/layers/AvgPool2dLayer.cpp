#include "layers/AvgPool2dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/AvgPool2dOp.h"

#include <memory>

namespace varnik::layers {

AvgPool2dLayer::AvgPool2dLayer(int channels, int in_h, int in_w, int kernel_size, std::optional<int> stride, int pad)
    : geometry_(
          autograd::ops::Conv2dGeometry::pooling(channels, in_h, in_w, kernel_size, stride, pad, "AvgPool2dLayer")) {}

core::Tensor* AvgPool2dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "AvgPool2dLayer");
  geometry_.require_input_columns(x.data.cols(), "AvgPool2dLayer.forward", "channels * in_h * in_w");
  core::Tensor* out = tape.alloc_tensor(autograd::arena_extent(x.data.rows()),
                                        static_cast<int>(geometry_.output_size()), x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::AvgPool2dOp>(&x, out, geometry_));
  return out;
}

}  // namespace varnik::layers
