#pragma once
// Leaky rectifier: out[i][j] = x > 0 ? x : alpha * x, with x = input[i][j].
//
// Shapes: input N x M, out N x M (resized to the input's shape when it differs).
// backward: input.grad += (x > 0 ? g : g * alpha) with g = out.grad[i][j]; the
// derivative at exactly 0 is alpha. alpha is copied from the layer and not checked.
// Non-owning tensor pointers; runs on the calling thread.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

namespace varnik::autograd::ops {

class LeakyReLUOp : public Op {
 public:
  LeakyReLUOp(Tensor* input, Tensor* out, float alpha) : input_(input), out_(out), alpha_(alpha) {}
  void forward() override;
  void backward() override;

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* output() const { return out_; }
  float alpha() const { return alpha_; }

 private:
  Tensor* input_;
  Tensor* out_;
  float alpha_;
};

}  // namespace varnik::autograd::ops
