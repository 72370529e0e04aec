#include "autograd/ops/ReLUOp.h"

#include "autograd/Vectorize.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {

OSTREL_VECTOR_CLONES void relu(const float* __restrict x, float* __restrict y, int64_t count) {
  // x != x keeps a NaN visible downstream instead of hiding it as 0.
  for (int64_t k = 0; k < count; ++k) y[k] = (x[k] > 0.0f || x[k] != x[k]) ? x[k] : 0.0f;
}

OSTREL_VECTOR_CLONES void relu_backward(const float* __restrict x, const float* __restrict dy, float* __restrict dx,
                                        int64_t count) {
  for (int64_t k = 0; k < count; ++k) dx[k] += x[k] > 0.0f ? dy[k] : 0.0f;
}

}  // namespace

void ReLUOp::forward() {
  prepare_output(*out, input->data.rows(), input->data.cols());
  relu(input->data.data(), out->data.data(), input->data.size());
}

void ReLUOp::backward() {
  if (!input->requires_grad) return;
  require_grad_shape(*input, "ReLUOp", "input");
  require_shape(*out, input->data.rows(), input->data.cols(), "ReLUOp", "output");
  require_grad_shape(*out, "ReLUOp", "output");
  relu_backward(input->data.data(), out->grad.data(), input->grad.data(), input->data.size());
}

}  // namespace varnik::autograd::ops
