#pragma once
// out = a * b, element by element (the Hadamard product).
//
// Shapes: a N x M, b N x M, out N x M. backward adds out.grad * b to a.grad and
// out.grad * a to b.grad, each only when that operand requires a gradient; the
// same tensor given as a and b receives both terms. A gradient the tape left
// unwritten is assigned instead (Op.h). The op holds
// non-owning pointers to tensors that must outlive it. Shapes are checked at
// every call; with unchanged shapes neither forward nor backward allocates. One
// thread at a time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <vector>

namespace varnik::autograd::ops {

class MulOp : public Op {
 public:
  MulOp(Tensor* a, Tensor* b, Tensor* out) : a_(a), b_(b), out_(out) {}
  void forward() override;
  void backward() override;
  bool gradient_targets(std::vector<Tensor*>& targets) const override;

  // What an exporter reads of the recorded op.
  Tensor* a() const { return a_; }
  Tensor* b() const { return b_; }
  Tensor* output() const { return out_; }

 private:
  Tensor* a_;
  Tensor* b_;
  Tensor* out_;
};

}  // namespace varnik::autograd::ops
