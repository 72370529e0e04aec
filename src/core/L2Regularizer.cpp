/*
 * Computes the weight penalty and its gradient in one pass over each tensor. apply checks the
 * whole list first, then has add_penalty_gradient update each gradient in place and return the sum
 * of squares, which it scales by l2 / 2 into the running total.
 */
#include "core/L2Regularizer.h"

#include "autograd/ArgumentChecks.h"
#include "autograd/Vectorize.h"
#include "autograd/ops/OpChecks.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace varnik::core {
namespace {

void check_parameters(const std::vector<Tensor*>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Tensor* w = params[i];
    if (w == nullptr) {
      throw std::invalid_argument("L2Regularizer.apply: parameter " + std::to_string(i) + " is missing");
    }
    // An empty tensor passes whatever its gradient's shape, since the update loop then runs zero
    // times.
    if (w->requires_grad && w->data.size() > 0 && !w->grad_matches()) {
      autograd::ops::require_grad_shape(*w, "L2Regularizer.apply", ("parameter " + std::to_string(i)).c_str());
    }
  }
}

}  // namespace

L2Regularizer::L2Regularizer(float l2) : l2(l2) { autograd::require_non_negative("L2Regularizer", "l2", l2); }

// Adds l2 * w to the gradient and returns the sum of w^2, accumulated in order.
static OSTREL_VECTOR_CLONES float add_penalty_gradient(const float* __restrict value, float* __restrict grad,
                                                       int64_t n, float l2) {
  float e = 0.0f;
  for (int64_t k = 0; k < n; ++k) {
    grad[k] = std::fmaf(l2, value[k], grad[k]);
    e = std::fmaf(value[k], value[k], e);
  }
  return e;
}

float L2Regularizer::apply(const std::vector<Tensor*>& params) {
  check_parameters(params);
  const float half_l2 = 0.5f * l2;
  float penalty = 0.0f;
  for (Tensor* w : params) {
    if (!w->requires_grad) continue;
    const float e = add_penalty_gradient(w->data.data(), w->grad.data(), w->data.size(), l2);
    // With l2 = 0.5, w = {2} and gradient {1}, the gradient becomes 2, e is 4 and the penalty
    // grows by 4 * 0.25 = 1.
    penalty = std::fmaf(e, half_l2, penalty);
  }
  return penalty;
}

}  // namespace varnik::core
