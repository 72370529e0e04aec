#include "autograd/ops/TanhOp.h"

#include "autograd/Vectorize.h"
#include "autograd/ops/OpChecks.h"

#include <cmath>

namespace varnik::autograd::ops {

namespace {

// Not cloned: the library's scalar tanh is used by every build, so results do
// not depend on the processor.
void tanh(const float* __restrict x, float* __restrict y, int64_t count) {
  for (int64_t k = 0; k < count; ++k) y[k] = std::tanh(x[k]);
}

OSTREL_VECTOR_CLONES void tanh_backward(const float* __restrict y, const float* __restrict dy,
                                       float* __restrict dx, int64_t count) {
  for (int64_t k = 0; k < count; ++k) dx[k] += dy[k] * (1.0f - y[k] * y[k]);
}

}  // namespace

void TanhOp::forward() {
  prepare_output(*out_, input_->data.rows(), input_->data.cols());
  tanh(input_->data.data(), out_->data.data(), input_->data.size());
}

void TanhOp::backward() {
  if (!input_->requires_grad) return;
  require_grad_shape(*input_, "TanhOp", "input");
  require_shape(*out_, input_->data.rows(), input_->data.cols(), "TanhOp", "output");
  require_grad_shape(*out_, "TanhOp", "output");
  tanh_backward(out_->data.data(), out_->grad.data(), input_->grad.data(), input_->data.size());
}

}  // namespace varnik::autograd::ops
