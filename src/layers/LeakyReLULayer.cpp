/*
 * Runs a leaky ReLU with a fixed slope: forward validates the input, allocates a same-shaped
 * output and runs the op into it.
 */
#include "layers/LeakyReLULayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ops/LeakyReLUOp.h"

#include <memory>

namespace varnik::layers {

LeakyReLULayer::LeakyReLULayer(float alpha) : alpha_(alpha) {
  // Zero and negative slopes pass; NaN and infinities throw.
  autograd::require_finite("LeakyReLULayer", "alpha", alpha);
}

core::Tensor* LeakyReLULayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "LeakyReLULayer");
  core::Tensor* out = tape.alloc_like(x, x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::LeakyReLUOp>(&x, out, alpha_));
  return out;
}

}  // namespace varnik::layers
