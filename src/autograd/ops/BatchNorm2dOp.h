#pragma once
// Batch normalisation per channel of channel-major images, one sample per row:
// channel c of every sample is one block of P = cols / C consecutive columns, and
// its statistics run over all N * P values of the batch:
//   training:   out = (input - mean_c) * sqrt(1 / (var_c + eps)) * scale_c + shift_c,
//               with the batch mean and biased batch variance of the channel; the
//               running statistics move towards the batch's (the variance unbiased
//               by m / (m - 1), m = N * P) by new = (1 - momentum) * old + momentum * batch;
//   evaluation: the same with running_mean and running_var, running statistics
//               unchanged, and backward passes no gradient.
// A forward reads the input twice (statistics, output), a backward twice too
// (the two per-channel sums, the input gradient); the statistics are summed per
// block in single precision around the channel's first value, and across blocks in
// double precision, so that a large mean does not cancel the variance away.
//
// Shapes: input and out N x (C * P); scale, shift, running_mean, running_var 1 x C.
// The batch mean and inverse deviation of the last training-mode forward are kept
// for backward, with the other per-channel scratch, between calls: unchanged shapes
// allocate nothing. A training batch without rows produces an empty output and
// leaves the running statistics unchanged.
//
// Ownership: tensors and running statistics belong to the layer (or the tape); the
// mode is read through a pointer to the layer's `training` flag each time the op
// runs, so the layer must outlive the op. Runs on the calling thread; the running
// statistics are written without a lock.

#include "autograd/Matrix.h"
#include "autograd/Op.h"
#include "autograd/ops/BatchNormOperands.h"
#include "autograd/Tensor.h"

#include <cstdint>
#include <vector>

namespace varnik::autograd::ops {

class BatchNorm2dOp : public Op, public BatchNormOperands {
 public:
  using BatchNormOperands::BatchNormOperands;
  void forward() override;
  void backward() override;

 private:
  // The positions per channel, after checking every operand against the scale's
  // channel count.
  int64_t check_operands() const;
  void batch_statistics(int64_t positions);
  // out = input * a_c + b_c, channel by channel.
  void write_output(int64_t positions);

  // The last training-mode forward's batch mean and inverse deviation, and its row
  // count (-1 before the first).
  std::vector<float> mean_;
  std::vector<float> inv_std_;
  int64_t trained_rows_ = -1;
  // Per-channel scratch: the output's factor and offset, and two sums.
  std::vector<float> factor_;
  std::vector<float> offset_;
  std::vector<double> sum1_;
  std::vector<double> sum2_;
};

}  // namespace varnik::autograd::ops
