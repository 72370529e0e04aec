#pragma once
// Element-wise product and reshape on the calling thread's active tape: the
// pieces a model's forward combines into gates and position-wise layers (a
// DenseLayer over reshape(x, -1, D) applies one dense layer to every token).
//
// Like add and concat, each allocates its output from the active tape, runs its
// op and records it, so a traced graph replays it. The output requires a
// gradient when the tape records and an input requires one.

#include "autograd/Tensor.h"

#include <cstdint>

namespace varnik::layers {

// a * b element by element. Throws std::invalid_argument "mul: ..." naming both
// shapes unless they are equal; std::runtime_error without an active tape.
autograd::Tensor* mul(autograd::Tensor& a, autograd::Tensor& b);

// x's values read row-major as rows x cols. One of rows and cols may be -1, worked
// out from x's element count at every replay. Throws std::invalid_argument
// "reshape: ..." for extents below -1, two -1s, or an element count that differs.
autograd::Tensor* reshape(autograd::Tensor& x, int64_t rows, int64_t cols);

}  // namespace varnik::layers
