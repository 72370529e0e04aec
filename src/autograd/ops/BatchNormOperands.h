#pragma once
// What the batch normalisation ops are built from: the input and output tensors,
// the layer's scale and shift tensors and running statistics, the address of its
// `training` flag, momentum and eps; and the accessors through which an exporter
// reads them. Every pointer is non-owning: the layer (or the tape) owns what it
// points at and must outlive the op.

#include "autograd/Matrix.h"
#include "autograd/Tensor.h"

namespace varnik::autograd::ops {

class BatchNormOperands {
 public:
  BatchNormOperands(Tensor* input, Tensor* scale, Tensor* shift, Tensor* out, Matrix* running_mean,
                    Matrix* running_var, const bool* training, float momentum, float eps)
      : input_(input),
        scale_(scale),
        shift_(shift),
        out_(out),
        training_(training),
        momentum_(momentum),
        eps_(eps),
        running_mean_(running_mean),
        running_var_(running_var) {}

  Tensor* input() const { return input_; }
  Tensor* scale() const { return scale_; }
  Tensor* shift() const { return shift_; }
  Tensor* output() const { return out_; }
  const Matrix& running_mean() const { return *running_mean_; }
  const Matrix& running_var() const { return *running_var_; }
  float eps() const { return eps_; }

 protected:
  ~BatchNormOperands() = default;

  Tensor* input_;
  Tensor* scale_;
  Tensor* shift_;
  Tensor* out_;
  const bool* training_;
  float momentum_;
  float eps_;
  Matrix* running_mean_;
  Matrix* running_var_;
};

}  // namespace varnik::autograd::ops
