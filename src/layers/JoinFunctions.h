#pragma once
// Functions that join tensors on the calling thread's active tape: the
// parameter-free counterparts of layers for models whose forward merges branches
// (skip connections, two-branch networks).
//
// Each allocates its output from the active tape, runs its op and records it, so
// a traced graph replays it like any layer's op. The output requires a gradient
// when the tape records and any input requires one. The inputs must outlive the
// tape's replays (the bindings admit only the active tape's own tensors).

#include "autograd/Tensor.h"

#include <vector>

namespace varnik::layers {

// a + b. Throws std::invalid_argument "add: ..." naming both shapes unless they
// are equal; std::runtime_error without an active tape.
autograd::Tensor* add(autograd::Tensor& a, autograd::Tensor& b);

// The tensors' columns side by side, in list order. Throws std::invalid_argument
// "concat: ..." for an empty list or row counts that differ, naming both shapes.
autograd::Tensor* concat(const std::vector<autograd::Tensor*>& tensors);

}  // namespace varnik::layers
