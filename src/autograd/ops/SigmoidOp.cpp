#include "autograd/ops/SigmoidOp.h"

#include "autograd/Vectorize.h"
#include "autograd/ops/OpChecks.h"

#include <cmath>

namespace varnik::autograd::ops {

namespace {

// Not cloned: the library's scalar sigmoid is used by every build, so results do
// not depend on the processor.
void sigmoid(const float* __restrict x, float* __restrict y, int64_t count) {
  for (int64_t k = 0; k < count; ++k) y[k] = 1.0f / (1.0f + std::exp(-x[k]));
}

OSTREL_VECTOR_CLONES void sigmoid_backward(const float* __restrict y, const float* __restrict dy,
                                       float* __restrict dx, int64_t count) {
  for (int64_t k = 0; k < count; ++k) dx[k] += dy[k] * (y[k] * (1.0f - y[k]));
}

}  // namespace

void SigmoidOp::forward() {
  prepare_output(*out, input->data.rows(), input->data.cols());
  sigmoid(input->data.data(), out->data.data(), input->data.size());
}

void SigmoidOp::backward() {
  if (!input->requires_grad) return;
  require_grad_shape(*input, "SigmoidOp", "input");
  require_shape(*out, input->data.rows(), input->data.cols(), "SigmoidOp", "output");
  require_grad_shape(*out, "SigmoidOp", "output");
  sigmoid_backward(out->data.data(), out->grad.data(), input->grad.data(), input->data.size());
}

}  // namespace varnik::autograd::ops
