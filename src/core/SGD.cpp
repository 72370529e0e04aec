#include "core/SGD.h"

#include <cmath>
#include <cstdint>

namespace varnik::core {
namespace {

inline void update(float& w, float g, float learning_rate) { w = std::fmaf(-g, learning_rate, w); }

void update_all(float* w, const float* g, int64_t n, float learning_rate) {
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    update(w[k], g[k], learning_rate);
    update(w[k + 1], g[k + 1], learning_rate);
    update(w[k + 2], g[k + 2], learning_rate);
    update(w[k + 3], g[k + 3], learning_rate);
  }
  for (; k < n; ++k) update(w[k], g[k], learning_rate);
}

}  // namespace

void SGD::step() {
  require_gradients("SGD.step");
  for (Tensor* w : parameters_) {
    if (w->requires_grad) update_all(w->data.data(), w->grad.data(), w->data.size(), learning_rate_);
  }
}

}  // namespace varnik::core
