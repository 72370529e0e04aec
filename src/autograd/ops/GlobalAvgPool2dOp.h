#pragma once
// Global average pooling of channel-major images, one sample per row: channel c
// of a sample is the block of P = cols / C consecutive columns from c * P, and
//   out[n][c] = (sum of the block, in order, in single precision) / P.
// backward: every value of a block gets out.grad[n][c] / P added.
//
// Shapes: input N x (C * P), out N x C. The op holds non-owning pointers and no
// scratch: it allocates nothing while the batch shape is unchanged. One thread at
// a time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

namespace varnik::autograd::ops {

class GlobalAvgPool2dOp : public Op {
 public:
  GlobalAvgPool2dOp(Tensor* input, Tensor* out, int channels) : input_(input), out_(out), channels_(channels) {}
  void forward() override;
  void backward() override;

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* output() const { return out_; }
  int channels() const { return channels_; }

 private:
  // The positions per channel; throws std::invalid_argument unless the input's
  // column count is a positive multiple of the channel count.
  int64_t positions() const;

  Tensor* input_;
  Tensor* out_;
  int channels_;
};

}  // namespace varnik::autograd::ops
