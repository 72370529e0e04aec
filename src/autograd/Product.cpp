#include "autograd/Product.h"

namespace varnik::autograd {

// Eigen's dense product already follows the rule described in the header
// (coefficient-based below the threshold of 20, zero-fill then BLAS above it).
void product_assign(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) {
  dst.noalias() = a * b;
}

void product_add_bt(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) {
  dst.noalias() += a * b.transpose();
}

void product_add_at(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) {
  dst.noalias() += a.transpose() * b;
}

}  // namespace varnik::autograd
