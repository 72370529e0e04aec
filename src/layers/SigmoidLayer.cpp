/*
 * Validates the input before allocating, so a refused one takes no tape memory, then runs the
 * sigmoid op into a same-shaped output.
 */
#include "layers/SigmoidLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/SigmoidOp.h"

#include <memory>

namespace varnik::layers {

core::Tensor* SigmoidLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "SigmoidLayer");
  core::Tensor* out = tape.alloc_like(x, x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::SigmoidOp>(&x, out));
  return out;
}

}  // namespace varnik::layers
