#include "core/L2Regularizer.h"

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
    if (w->requires_grad && w->data.size() > 0 && !w->grad_matches()) {
      autograd::ops::require_grad_shape(*w, "L2Regularizer.apply", ("parameter " + std::to_string(i)).c_str());
    }
  }
}

}  // namespace

float L2Regularizer::apply(const std::vector<Tensor*>& params) {
  check_parameters(params);
  const float half_l2 = 0.5f * l2;
  float penalty = 0.0f;
  for (Tensor* w : params) {
    if (!w->requires_grad) continue;
    const int64_t n = w->data.size();
    const float* value = w->data.data();
    float* grad = w->grad.data();
    float e = 0.0f;
    for (int64_t k = 0; k < n; ++k) {
      grad[k] = std::fmaf(l2, value[k], grad[k]);
      e = std::fmaf(value[k], value[k], e);
    }
    penalty = std::fmaf(e, half_l2, penalty);
  }
  return penalty;
}

}  // namespace varnik::core
