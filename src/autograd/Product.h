#pragma once
// Matrix products shared by the ops, evaluated by Eigen with its BLAS back end.
//
// For a destination of r x c with inner dimension k: when k >= 1 and r + c + k < 20
// the product is plain coefficient loops. Otherwise BLAS computes it: an
// assignment with r, c >= 2 (any of the three forms) is one sgemm_ call with beta = 0; any other product
// zero-fills an assigned destination and is accumulated with alpha = beta = 1: a
// dot product for 1 x 1, sgemv_ for a single row or column, sgemm_ otherwise.
// Transposed operands are passed to BLAS as flags: no transposed copy is made and,
// with unchanged shapes, nothing is allocated.
//
// A large product is cut into blocks of the destination's longer side, one per
// engine thread (fewer when a block would hold under 2^20 multiply-adds), each a
// product of its own on the WorkerPool. The cut depends only on the shapes and
// engine_threads(), so a given setting always gives the same bits; a product
// inside a pool task (the convolution's per-sample work) is never cut.
//
// Callers guarantee matching shapes.

#include "autograd/Matrix.h"

namespace varnik::autograd {

// dst = a * b
void product_assign(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b);
// dst = a^T * b
void product_assign_at(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b);
// dst += a * b^T
void product_add_bt(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b);
// dst = a * b^T
void product_assign_bt(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b);
// dst += a^T * b
void product_add_at(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b);

}  // namespace varnik::autograd
