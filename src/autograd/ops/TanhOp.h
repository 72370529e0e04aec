#pragma once
// Element-wise tanh(input[i][j]).
//
// Shapes: input N x M, out N x M (resized to the input's shape when it differs).
// backward: input.grad += out.grad * (1 - out^2), read from the output of the latest
// forward. The op holds non-owning pointers to tape-owned tensors and runs on the
// calling thread.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

namespace varnik::autograd::ops {

class TanhOp : public Op {
 public:
  TanhOp(Tensor* input, Tensor* out) : input_(input), out_(out) {}
  void forward() override;
  void backward() override;

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* output() const { return out_; }

 private:
  Tensor* input_;
  Tensor* out_;
};

}  // namespace varnik::autograd::ops
