/*
 * Checks an image batch against the layer's channel count and records one op for it on the active
 * tape; the base class builds the four tensors and checks the arguments.
 */
#include "layers/BatchNorm2dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/BatchNorm2dOp.h"
#include "autograd/ops/ChannelBlocks.h"

#include <memory>

namespace varnik::layers {

BatchNorm2dLayer::BatchNorm2dLayer(int num_channels, float eps, float momentum)
    : BatchNormLayer("BatchNorm2dLayer", "num_channels", num_channels, eps, momentum) {}

core::Tensor* BatchNorm2dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "BatchNorm2dLayer");
  // Called for its check alone: with 3 channels, 12 columns pass as 4 positions each and 10 are
  // refused, before the tape allocates an output.
  autograd::ops::channel_positions(x.data.cols(), scale_.data.cols(), "BatchNorm2dLayer.forward");
  const bool needs_grad = x.requires_grad || scale_.requires_grad || shift_.requires_grad;
  core::Tensor* out = tape.alloc_like(x, needs_grad);
  tape.run_op(std::make_shared<autograd::ops::BatchNorm2dOp>(&x, &scale_, &shift_, out, &running_mean_.data,
                                                             &running_var_.data, &training, momentum_, eps_));
  return out;
}

}  // namespace varnik::layers
