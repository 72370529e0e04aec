/*
 * Reduces each image channel to its mean by recording one op per forward; the channel count is the
 * only state the layer adds, checked before it is stored.
 */
#include "layers/GlobalAvgPool2dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ops/ChannelBlocks.h"
#include "autograd/ops/GlobalAvgPool2dOp.h"

#include <memory>

namespace varnik::layers {
namespace {

int checked_channels(int num_channels) {
  autograd::require_at_least("GlobalAvgPool2dLayer", "num_channels", num_channels, 1);
  return num_channels;
}

}  // namespace

GlobalAvgPool2dLayer::GlobalAvgPool2dLayer(int num_channels) : num_channels_(checked_channels(num_channels)) {}

core::Tensor* GlobalAvgPool2dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "GlobalAvgPool2dLayer");
  // Only the check matters here, since the output width is num_channels_ for any image size. With
  // 4 channels, 36 columns pass as 9 positions each and 38 are refused.
  autograd::ops::channel_positions(x.data.cols(), num_channels_, "GlobalAvgPool2dLayer.forward");
  core::Tensor* out = tape.alloc_tensor(autograd::arena_extent(x.data.rows()), num_channels_, x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::GlobalAvgPool2dOp>(&x, out, num_channels_));
  return out;
}

}  // namespace varnik::layers
