#pragma once
// L2 weight decay: penalty = (l2 / 2) * sum of w^2 over every parameter that
// requires a gradient; apply adds l2 * w to each such parameter's gradient and
// leaves the values unchanged. Parameters without requires_grad contribute nothing.
// Allocates nothing. Every parameter is checked before any gradient changes, so a
// refused call (missing tensor, gradient shaped unlike its value) changes nothing.
// l2 must be finite and >= 0 (std::invalid_argument otherwise).

#include "core/Regularizer.h"

namespace varnik::core {

class L2Regularizer : public Regularizer {
 public:
  explicit L2Regularizer(float l2);
  float apply(const std::vector<Tensor*>& params) override;

 private:
  float l2;
};

}  // namespace varnik::core
