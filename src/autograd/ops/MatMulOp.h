#pragma once
// out = input * weight, a dense matrix product.
//
// Shapes: input N x K, weight K x M, out N x M. backward adds out.grad * weight^T to
// input.grad and input^T * out.grad to weight.grad, each only when that operand
// requires a gradient (an input gradient the tape left unwritten is assigned,
// Op.h). The op holds non-owning pointers: input and out live on a
// tape, weight in a layer, and all three must outlive the op. Shapes are checked
// at every call (Python may reshape a tensor between calls); with unchanged shapes
// neither forward nor backward allocates. One thread at a time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <vector>

namespace varnik::autograd::ops {

class MatMulOp : public Op {
 public:
  MatMulOp(Tensor* input, Tensor* weight, Tensor* out);
  void forward() override;
  void backward() override;
  // input and weight; the input's gradient is assigned when the tape left it unwritten.
  bool gradient_targets(std::vector<Tensor*>& targets) const override;

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* weight() const { return weight_; }
  Tensor* output() const { return out_; }

 private:
  Tensor* input_;
  Tensor* weight_;
  Tensor* out_;
};

}  // namespace varnik::autograd::ops
