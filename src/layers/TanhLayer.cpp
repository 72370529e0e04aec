/*
 * Applies tanh through one op on the active tape; the output's gradient flag follows the input's,
 * as there are no parameters.
 */
#include "layers/TanhLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/TanhOp.h"

#include <memory>

namespace varnik::layers {

core::Tensor* TanhLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "TanhLayer");
  core::Tensor* out = tape.alloc_like(x, x.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::TanhOp>(&x, out));
  return out;
}

}  // namespace varnik::layers
