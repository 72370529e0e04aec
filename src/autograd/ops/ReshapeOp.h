#pragma once
// out = x read row-major as rows x cols: the same values in the same order.
//
// Shapes: x R x C, out rows x cols with rows * cols = R * C. One of rows and
// cols may be -1: it is then worked out from x's element count at every call,
// so a replay with another batch size keeps the other extent fixed. forward copies the
// values (a tensor owns its storage, so the output cannot alias the input);
// backward adds out.grad, read in x's shape, to x.grad when x requires one (copies
// it when the tape left x.grad unwritten, Op.h). The
// op holds non-owning pointers to tensors that must outlive it. The element count
// is checked at every call; with unchanged shapes neither forward nor backward
// allocates. One thread at a time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace varnik::autograd::ops {

class ReshapeOp : public Op {
 public:
  ReshapeOp(Tensor* x, Tensor* out, int64_t rows, int64_t cols) : x_(x), out_(out), rows_(rows), cols_(cols) {}
  void forward() override;
  void backward() override;
  bool gradient_targets(std::vector<Tensor*>& targets) const override;

  // What an exporter reads of the recorded op: the shape as given, -1 kept.
  Tensor* input() const { return x_; }
  Tensor* output() const { return out_; }
  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }

  // The shape rows x cols (one of them possibly -1) stands for with count
  // elements, or nothing when count values cannot be read in it.
  static std::optional<std::pair<int64_t, int64_t>> shape_for(int64_t count, int64_t rows, int64_t cols);

 private:
  // shape_for x's current element count; std::invalid_argument when there is none.
  std::pair<int64_t, int64_t> output_shape(const char* where) const;

  Tensor* x_;
  Tensor* out_;
  int64_t rows_;
  int64_t cols_;
};

}  // namespace varnik::autograd::ops
