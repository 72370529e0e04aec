#include "layers/DropoutLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ops/DropoutOp.h"

#include <memory>

namespace varnik::layers {

DropoutLayer::DropoutLayer(float p) : p(p) { autograd::require_in_range("DropoutLayer", "p", p, 0.0f, 1.0f); }

core::Tensor* DropoutLayer::forward(core::Tensor* input) {
  autograd::Tape* tape = autograd::get_active_tape();
  core::Tensor& x = require_input(input, "DropoutLayer");
  core::Tensor* out = tape->alloc_tensor(autograd::arena_extent(x.data.rows()), autograd::arena_extent(x.data.cols()),
                                         tape->record_ops() && x.requires_grad);
  auto op = std::make_shared<autograd::ops::DropoutOp>(&x, out, &training, p);
  op->forward();
  tape->record_op(op);
  return out;
}

}  // namespace varnik::layers
