#include "core/SGD.h"

#include "autograd/Vectorize.h"

#include <cmath>
#include <cstdint>

namespace varnik::core {
namespace {

inline void update(float& w, float g, float learning_rate) { w = std::fmaf(-g, learning_rate, w); }

// One pass; vectorised by the compiler with a scalar tail, same result per element.
OSTREL_VECTOR_CLONES void update_all(float* __restrict w, const float* __restrict g, int64_t n, float learning_rate) {
  for (int64_t k = 0; k < n; ++k) update(w[k], g[k], learning_rate);
}

}  // namespace

void SGD::step() {
  require_gradients("SGD.step");
  for (Tensor* w : parameters_) {
    if (w->requires_grad) update_all(w->data.data(), w->grad.data(), w->data.size(), learning_rate_);
  }
}

}  // namespace varnik::core
