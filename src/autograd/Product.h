#pragma once
// Matrix products shared by the ops, evaluated by Eigen with its BLAS back end.
//
// For a destination of r x c with inner dimension k: when k >= 1 and r + c + k < 20
// the product is plain coefficient loops; otherwise the destination is zero-filled
// (for an assignment) and the product is accumulated by BLAS with alpha = beta = 1:
// a dot product for 1 x 1, sgemv_ for a single row or column, sgemm_ otherwise.
// Transposed operands are passed to BLAS as flags: no transposed copy is made and,
// with unchanged shapes, nothing is allocated.
//
// Callers guarantee matching shapes.

#include "autograd/Matrix.h"

namespace varnik::autograd {

// dst = a * b
void product_assign(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b);
// dst += a * b^T
void product_add_bt(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b);
// dst += a^T * b
void product_add_at(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b);

}  // namespace varnik::autograd
