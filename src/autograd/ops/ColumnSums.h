#pragma once
// Per-column sums of an N x M row-major block, shared by the ops that reduce
// over the batch (bias gradients, batch statistics).

#include "autograd/Matrix.h"
#include "autograd/Vectorize.h"

#include <cstdint>

namespace varnik::autograd::ops {

// sums = 1 x cols with sums[j] = sum over rows i, in row order, of
// term(i * cols + j): the same order per column as a column-wise loop, but
// streaming through memory. sums keeps its storage when it already has the shape.
template <typename Term>
OSTREL_TEMPLATE_CLONES void column_sums(int64_t rows, int64_t cols, Matrix& sums, Term term) {
  sums.resize(1, cols);
  sums.set_zero();
  float* s = sums.data();
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) s[j] += term(i * cols + j);
  }
}

}  // namespace varnik::autograd::ops
