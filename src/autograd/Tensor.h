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

  // For an op about to contribute to grad: true when the tape left grad unwritten
  // (its value stands for zero, Tape::zero_grad) and the contribution is to be
  // assigned, false when it is to be added. Either way grad counts as written
  // from then on, so every later contribution adds.
  bool take_unwritten() {
    const bool unwritten = grad_unwritten;
    grad_unwritten = false;
    return unwritten;
  }
  // For an op that only adds to grad: zeroes an unwritten grad first.
  void settle_grad() {
    if (take_unwritten()) grad.set_zero();
  }

  Matrix data;
  Matrix grad;
  bool requires_grad = false;
  bool is_weight = false;
  // Set only by Tape::zero_grad, for the arena tensors whose first contribution
  // comes from an op that assigns it: grad then holds stale values that stand for
  // zero until that op writes it.
  bool grad_unwritten = false;
};

}  // namespace varnik::autograd
