/*
 * Measures one norm over the registered tensors' gradients, then scales them in place in a second
 * pass by one shared factor, which keeps their joint direction.
 */
#include "core/GradientClipper.h"

#include "autograd/ArgumentChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace varnik::core {

GradientClipper::GradientClipper(float max_norm) : max_norm_(max_norm) {
  autograd::require_positive("JITGraph", "clip_grad_norm", max_norm);
}

void GradientClipper::set_parameters(const std::vector<Tensor*>& params) {
  std::vector<Tensor*> unique;
  for (Tensor* p : params) {
    if (p != nullptr && std::find(unique.begin(), unique.end(), p) == unique.end()) {
      unique.push_back(p);
    }
  }
  gradients_.swap(unique);
}

double GradientClipper::clip() {
  double sum = 0.0;
  for (const Tensor* p : gradients_) {
    if (!p->requires_grad) continue;
    const float* g = p->grad.data();
    for (int64_t k = 0; k < p->grad.size(); ++k) sum += static_cast<double>(g[k]) * g[k];
  }
  const double norm = std::sqrt(sum);
  const auto coefficient = static_cast<float>(max_norm_ / (norm + 1e-6));
  // Negated so that a NaN coefficient returns here too. With max_norm 1 and gradients 3 and 4, the
  // norm is 5 and the coefficient about 0.2, giving about 0.6 and 0.8.
  if (!(coefficient < 1.0f)) return norm;
  for (Tensor* p : gradients_) {
    if (!p->requires_grad) continue;
    float* g = p->grad.data();
    for (int64_t k = 0; k < p->grad.size(); ++k) g[k] *= coefficient;
  }
  return norm;
}

}  // namespace varnik::core
