/*
 * Checks the input, takes a same-shaped output from the active tape, then runs the op, which needs
 * that output to write into.
 */
#include "layers/ReLULayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/ReLUOp.h"

#include <memory>

namespace varnik::layers {

core::Tensor* ReLULayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "ReLULayer");
  core::Tensor* out = tape.alloc_like(x, x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::ReLUOp>(&x, out));
  return out;
}

}  // namespace varnik::layers
