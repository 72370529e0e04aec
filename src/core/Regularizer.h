#pragma once
// Penalty on trainable parameters, applied after the backward pass.
//
// apply(params) adds the penalty's gradient to every parameter that requires one
// and returns the penalty; there is no value-only query. The tensors are borrowed
// for the call. Shared-owned (Python, JITGraph); not for use by two threads at once.

#include "autograd/Tensor.h"

#include <vector>

namespace varnik::core {

using autograd::Tensor;

class Regularizer {
 public:
  virtual ~Regularizer() = default;
  virtual float apply(const std::vector<Tensor*>& params) = 0;
};

}  // namespace varnik::core
