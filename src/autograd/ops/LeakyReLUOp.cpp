#include "autograd/ops/LeakyReLUOp.h"

#include "autograd/Vectorize.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {

OSTREL_VECTOR_CLONES void leaky_relu(const float* __restrict x, float* __restrict y, int64_t count, float alpha) {
  for (int64_t k = 0; k < count; ++k) y[k] = x[k] > 0.0f ? x[k] : alpha * x[k];
}

OSTREL_VECTOR_CLONES void leaky_relu_backward(const float* __restrict x, const float* __restrict dy,
                                              float* __restrict dx, int64_t count, float alpha) {
  for (int64_t k = 0; k < count; ++k) dx[k] += x[k] > 0.0f ? dy[k] : dy[k] * alpha;
}

}  // namespace

void LeakyReLUOp::forward() {
  prepare_output(*out, input->data.rows(), input->data.cols());
  leaky_relu(input->data.data(), out->data.data(), input->data.size(), alpha);
}

void LeakyReLUOp::backward() {
  if (!input->requires_grad) return;
  require_grad_shape(*input, "LeakyReLUOp", "input");
  require_shape(*out, input->data.rows(), input->data.cols(), "LeakyReLUOp", "output");
  require_grad_shape(*out, "LeakyReLUOp", "output");
  leaky_relu_backward(input->data.data(), out->grad.data(), input->grad.data(), input->data.size(), alpha);
}

}  // namespace varnik::autograd::ops
