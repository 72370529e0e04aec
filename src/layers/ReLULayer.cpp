#include "layers/ReLULayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/ReLUOp.h"

#include <memory>

namespace varnik::layers {

core::Tensor* ReLULayer::forward(core::Tensor* input) {
  autograd::Tape* tape = autograd::get_active_tape();
  core::Tensor& x = require_input(input, "ReLULayer");
  core::Tensor* out = tape->alloc_tensor(autograd::arena_extent(x.data.rows()), autograd::arena_extent(x.data.cols()),
                                         tape->record_ops() && x.requires_grad);
  auto op = std::make_shared<autograd::ops::ReLUOp>(&x, out);
  op->forward();
  tape->record_op(op);
  return out;
}

}  // namespace varnik::layers
