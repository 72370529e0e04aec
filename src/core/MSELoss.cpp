/*
 * Evaluates the squared error and its gradient from the pair bound by forward. Both methods check
 * the binding first and read the tensors as flat arrays, which relies on the two shapes being
 * equal.
 */
#include "core/MSELoss.h"

#include "autograd/Vectorize.h"

#include <cmath>

namespace varnik::core {

namespace {

OSTREL_VECTOR_CLONES void add_gradient(const float* __restrict p, const float* __restrict t, float* __restrict g,
                                       int64_t n, float c) {
  for (int64_t k = 0; k < n; ++k) g[k] = std::fmaf(p[k] - t[k], c, g[k]);
}

}  // namespace

float MSELoss::compute() {
  require_bound("MSELoss.compute");
  const int64_t n = targets->data.size();
  // No elements: also covers a batch of zero rows, which would otherwise be 0 / 0.
  if (n == 0) return 0.0f;
  const float* p = predictions->data.data();
  const float* t = targets->data.data();
  float s = 0.0f;
  for (int64_t k = 0; k < n; ++k) {
    const float d = p[k] - t[k];
    s = s + d * d;
  }
  // For two rows P = {3, 1} and T = {1, 1}, s is 4 and the loss 2; backward then has c = 1 and
  // adds {2, 0}.
  return s / static_cast<float>(predictions->data.rows());
}

void MSELoss::backward() {
  if (!ready_for_backward("MSELoss.backward")) return;
  const int64_t n = predictions->data.size();
  // Leaves before 2 / rows is formed, which has no finite value for zero rows.
  if (n == 0) return;
  const float c = 2.0f / static_cast<float>(predictions->data.rows());
  add_gradient(predictions->data.data(), targets->data.data(), predictions->grad.data(), n, c);
}

}  // namespace varnik::core
