#pragma once
// Plain stochastic gradient descent: w = w - g * learning_rate (one fused
// multiply-subtract per element) for every registered parameter that requires a
// gradient; the gradients are left as they are. No state, so nothing is saved or
// loaded. step allocates nothing and checks every gradient shape before updating.

#include "core/Optimizer.h"

namespace varnik::core {

class SGD : public Optimizer {
 public:
  explicit SGD(float learning_rate) : Optimizer("SGD", learning_rate) {}
  void step() override;
};

}  // namespace varnik::core
