/*
 * Records one dropout op per forward, with an output shaped like the input.
 */
#include "layers/DropoutLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ops/DropoutOp.h"

#include <memory>

namespace varnik::layers {

DropoutLayer::DropoutLayer(float p, std::optional<uint32_t> seed)
    : p_(p), generator_(autograd::SeededGenerator::for_seed(seed)) {
  autograd::require_in_range("DropoutLayer", "p", p, 0.0f, 1.0f);
}

core::Tensor* DropoutLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "DropoutLayer");
  core::Tensor* out = tape.alloc_like(x, x.requires_grad);
  // The generator goes in as a bare pointer and stays owned by the layer, so successive forwards
  // of a seeded layer continue one sequence of draws instead of restarting it.
  tape.run_op(std::make_shared<autograd::ops::DropoutOp>(&x, out, &training, p_, generator_.get()));
  return out;
}

}  // namespace varnik::layers
