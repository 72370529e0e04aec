/*
 * Moves the matrix into data first, then sizes the gradient from data, because value has been
 * moved from by then.
 */
#include "autograd/Tensor.h"

#include <utility>

namespace varnik::autograd {

Tensor::Tensor(Matrix value, bool requires_grad_flag, bool is_weight_flag)
    : data(std::move(value)), requires_grad(requires_grad_flag), is_weight(is_weight_flag) {
  if (requires_grad && (data.rows() != 0 || data.cols() != 0)) {
    grad.resize(data.rows(), data.cols());
    grad.set_zero();
  }
}

}  // namespace varnik::autograd
