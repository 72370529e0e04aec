#pragma once
// Clips the global L2 norm of a set of gradients: with n = sqrt(sum of g^2) over
// all their elements together (accumulated in double precision), every gradient
// is multiplied by c = max_norm / (n + 1e-6), rounded to single precision, when
// c < 1. A NaN norm changes nothing; an infinite one gives c = 0.
//
// set_parameters keeps each tensor once, however often it is listed (a layer
// shared by two modules), so that it counts once in the norm and is scaled once.
// Whether a tensor takes part is read at every clip: one frozen since
// (requires_grad false) neither counts nor is scaled, whatever its gradient holds. clip allocates nothing. Borrowed tensors, as for an
// optimizer; one thread at a time.

#include "autograd/Tensor.h"

#include <vector>

namespace varnik::core {

using autograd::Tensor;

class GradientClipper {
 public:
  // max_norm must be finite and > 0 (std::invalid_argument otherwise).
  explicit GradientClipper(float max_norm);

  void set_parameters(const std::vector<Tensor*>& params);
  // Returns the norm before clipping.
  double clip();

  float max_norm() const { return max_norm_; }

 private:
  float max_norm_;
  std::vector<Tensor*> gradients_;
};

}  // namespace varnik::core
