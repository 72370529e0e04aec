/*
 * Computes the mean binary cross-entropy on logits and adds its gradient to the predictions;
 * backward works from the raw logits and targets again, taking no value from compute.
 */
#include "core/BCEWithLogitsLoss.h"

#include <cmath>
#include <cstdint>

namespace varnik::core {
namespace {

inline float sigmoid(float x) {
  const float e = std::exp(-std::fabs(x));  // in (0, 1]: never overflows
  // For x = -20, e is about 2e-9 and this form keeps it, where 1 - 1 / (1 + e) would round to 0.
  return x >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e);
}

}  // namespace

float BCEWithLogitsLoss::compute() {
  require_bound("BCEWithLogitsLoss.compute");
  const int64_t n = predictions->data.size();
  if (n == 0) return 0.0f;
  const float* x = predictions->data.data();
  const float* t = targets->data.data();
  // Summed in double: the terms are many and of one sign for the most part.
  double sum = 0.0;
  for (int64_t k = 0; k < n; ++k) {
    sum += std::fmax(x[k], 0.0f) - x[k] * t[k] + std::log1p(std::exp(-std::fabs(x[k])));
  }
  return static_cast<float>(sum / static_cast<double>(n));
}

void BCEWithLogitsLoss::backward() {
  if (!ready_for_backward("BCEWithLogitsLoss.backward")) return;
  const int64_t n = predictions->data.size();
  if (n == 0) return;
  const float r = 1.0f / static_cast<float>(n);
  const float* x = predictions->data.data();
  const float* t = targets->data.data();
  float* g = predictions->grad.data();
  // Adds to what g already holds: n = 4, x = 0, t = 1 contributes 0.25 * (0.5 - 1) = -0.125.
  for (int64_t k = 0; k < n; ++k) g[k] = std::fmaf(r, sigmoid(x[k]) - t[k], g[k]);
}

}  // namespace varnik::core
