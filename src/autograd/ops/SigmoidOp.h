#pragma once
// Element-wise 1 / (1 + exp(-input[i][j])).
//
// Shapes: input N x M, out N x M (resized to the input's shape when it differs).
// backward: input.grad += out.grad * (out * (1 - out)), read from the output of the latest
// forward. The op holds non-owning pointers to tape-owned tensors and runs on the
// calling thread.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

namespace varnik::autograd::ops {

class SigmoidOp : public Op {
 public:
  SigmoidOp(Tensor* input, Tensor* out) : input_(input), out_(out) {}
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
