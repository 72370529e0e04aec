#pragma once
// Rectified linear unit: out[i][j] = max(input[i][j], 0).
//
// Shapes: input N x M, out N x M (resized to the input's shape when it differs).
// backward: input.grad += (input > 0 ? out.grad : 0), so the derivative at exactly
// 0 is 0 and a NaN input passes no gradient. A NaN input gives a NaN output.
// The op holds non-owning pointers to tape-owned tensors and runs on the calling
// thread.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

namespace varnik::autograd::ops {

class ReLUOp : public Op {
 public:
  ReLUOp(Tensor* input, Tensor* out) : input_(input), out_(out) {}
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
