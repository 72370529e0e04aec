#pragma once
// out = [inputs[0] | inputs[1] | ...]: the inputs' columns side by side.
//
// Shapes: every input N x M_k, out N x (M_0 + M_1 + ...). backward adds each
// input's block of out.grad to that input's gradient, only for inputs that require
// one; a tensor listed twice receives both blocks. The op holds non-owning
// pointers to tensors that must outlive it. Row counts are checked at every call;
// with unchanged shapes neither forward nor backward allocates. One thread at a
// time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <cstdint>
#include <vector>

namespace varnik::autograd::ops {

class ConcatOp : public Op {
 public:
  // Throws std::invalid_argument for an empty input list.
  ConcatOp(std::vector<Tensor*> inputs, Tensor* out);
  void forward() override;
  void backward() override;

  // What an exporter reads of the recorded op.
  const std::vector<Tensor*>& inputs() const { return inputs_; }
  Tensor* output() const { return out_; }

 private:
  // Checks that every input has the first input's rows and returns the total
  // column count.
  int64_t checked_columns(const char* where) const;

  std::vector<Tensor*> inputs_;
  Tensor* out_;
};

}  // namespace varnik::autograd::ops
