/*
 * Normalizes a batch through an op on the active tape, lending it the layer's scale, shift and
 * running statistics.
 */
#include "layers/BatchNorm1dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/BatchNorm1dOp.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace varnik::layers {

BatchNorm1dLayer::BatchNorm1dLayer(int num_features, float eps, float momentum)
    : BatchNormLayer("BatchNorm1dLayer", "num_features", num_features, eps, momentum) {}

core::Tensor* BatchNorm1dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "BatchNorm1dLayer");
  // scale_ has one column per feature, so it gives the width to expect.
  if (x.data.cols() != scale_.data.cols()) {
    throw std::invalid_argument("BatchNorm1dLayer.forward: input has " + std::to_string(x.data.cols()) +
                                " columns, expected " + std::to_string(scale_.data.cols()));
  }
  // Scale or shift can need a gradient even when the input does not, as in a first layer.
  const bool needs_grad = x.requires_grad || scale_.requires_grad || shift_.requires_grad;
  core::Tensor* out = tape.alloc_like(x, needs_grad);
  // Statistics and the training flag go in by address, so the op works on the layer's own state,
  // which must stay alive while the op uses it.
  tape.run_op(std::make_shared<autograd::ops::BatchNorm1dOp>(&x, &scale_, &shift_, out, &running_mean_.data,
                                                             &running_var_.data, &training, momentum_, eps_));
  return out;
}

}  // namespace varnik::layers
