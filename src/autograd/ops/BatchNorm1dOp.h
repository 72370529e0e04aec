#pragma once
// Batch normalisation over the rows of a batch, per feature column:
//   training:   out = (input - mean) * sqrt(1 / (var + eps)) * scale + shift,
//               with the batch mean and biased batch variance; the running
//               statistics move towards the batch's (the variance unbiased by
//               N / (N - 1)) by new = (1 - momentum) * old + momentum * batch;
//   evaluation: out = (input - running_mean) * sqrt(1 / (running_var + eps)) * scale + shift,
//               running statistics unchanged, and backward passes no gradient.
//
// Shapes: input and out N x F; scale, shift, running_mean, running_var 1 x F.
// centered, inv_std and x_hat are saved by the last training-mode forward for the
// backward pass and kept between calls. A training batch without rows produces an
// empty output and leaves the running statistics unchanged.
//
// Ownership: tensors and running statistics belong to the layer (or the tape);
// the mode is read through a pointer to the layer's `training` flag each time the
// op runs, so the layer must outlive the op. Runs on the calling thread; the
// running statistics are written without a lock.

#include "autograd/Matrix.h"
#include "autograd/Op.h"
#include "autograd/ops/BatchNormOperands.h"
#include "autograd/Tensor.h"

namespace varnik::autograd::ops {

class BatchNorm1dOp : public Op, public BatchNormOperands {
 public:
  using BatchNormOperands::BatchNormOperands;
  void forward() override;
  void backward() override;

 private:
  void forward_training();
  void forward_evaluation();
  void check_parameters() const;

  Matrix centered_;
  Matrix inv_std_;
  Matrix x_hat_;
  // Per-call scratch kept between calls so that unchanged shapes allocate nothing:
  // two 1 x F column sums (batch mean and variance, or the backward sums) and
  // the N x F gradient with respect to x_hat.
  Matrix sums_;
  Matrix sums2_;
  Matrix dxhat_;
};

}  // namespace varnik::autograd::ops
