#include "autograd/Product.h"

#include "autograd/EngineThreads.h"

namespace varnik::autograd {

// Eigen's dense product already follows the rule described in the header
// (coefficient-based below the threshold of 20, zero-fill then BLAS above it).
// BLAS takes its thread count from the calling thread's OpenMP setting.
void product_assign(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) {
  EngineThreadsScope threads;
  dst.noalias() = a * b;
}

void product_add_bt(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) {
  EngineThreadsScope threads;
  dst.noalias() += a * b.transpose();
}

void product_add_at(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) {
  EngineThreadsScope threads;
  dst.noalias() += a.transpose() * b;
}

}  // namespace varnik::autograd
