#pragma once
// A forward value paired with its gradient.
//
// `grad` is either empty (0 x 0) or shaped like `data`; it is zero-filled when a
// tensor is made with requires_grad. Tensors are owned by a tape (its arena) or
// a layer (as members) and handed around as raw, non-owning pointers; they never
// move while anything refers to them.

#include "autograd/Matrix.h"

namespace varnik::autograd {

struct Tensor {
  Tensor() = default;
  // Takes over data's storage; allocates a zero gradient when requires_grad is set
  // and data has at least one nonzero dimension.
  explicit Tensor(Matrix data, bool requires_grad = false, bool is_weight = false);
  Tensor(const Tensor&) = default;
  Tensor(Tensor&&) = default;
  Tensor& operator=(const Tensor&) = default;
  Tensor& operator=(Tensor&&) = default;

  // True when grad has data's shape. Python may break this (setters, or switching
  // requires_grad on for a tensor without gradient storage); ops check it before
  // touching a gradient.
  bool grad_matches() const { return grad.same_shape(data); }

  Matrix data;
  Matrix grad;
  bool requires_grad = false;
  bool is_weight = false;
};

}  // namespace varnik::autograd
