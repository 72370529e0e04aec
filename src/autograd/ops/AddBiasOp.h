#pragma once
// out[i][j] = input[i][j] + bias[0][j]: one bias row added to every row.
//
// Shapes: input N x M, bias 1 x M, out N x M. backward adds out.grad to input.grad
// and the column sums of out.grad to bias.grad, each only when that operand
// requires a gradient. input and out may be one tensor: forward then adds the
// bias in place (so it must follow whatever wrote input) and backward passes the
// gradient through untouched, adding only the bias's column sums. The op holds
// non-owning pointers: input and out live on a tape, bias in a layer, and all
// three must outlive the op. Shapes are checked at
// every call; with unchanged shapes neither forward nor backward allocates. One
// thread at a time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <vector>

namespace varnik::autograd::ops {

class AddBiasOp : public Op {
 public:
  AddBiasOp(Tensor* input, Tensor* bias, Tensor* out);
  void forward() override;
  void backward() override;
  // bias, and input unless it is out.
  bool gradient_targets(std::vector<Tensor*>& targets) const override;

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* bias() const { return bias_; }
  Tensor* output() const { return out_; }

 private:
  Tensor* input_;
  Tensor* bias_;
  Tensor* out_;
  // Scratch for the bias gradient, kept so that a replay allocates nothing.
  Matrix column_sums_;
};

}  // namespace varnik::autograd::ops
