#include "autograd/ops/LeakyReLUOp.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

void LeakyReLUOp::forward() {
  prepare_output(*out, input->data.rows(), input->data.cols());
  const float* x = input->data.data();
  float* y = out->data.data();
  const int64_t count = input->data.size();
  for (int64_t k = 0; k < count; ++k) y[k] = x[k] > 0.0f ? x[k] : alpha * x[k];
}

void LeakyReLUOp::backward() {
  if (!input->requires_grad) return;
  require_grad_shape(*input, "LeakyReLUOp", "input");
  require_shape(*out, input->data.rows(), input->data.cols(), "LeakyReLUOp", "output");
  require_grad_shape(*out, "LeakyReLUOp", "output");
  const float* x = input->data.data();
  const float* dy = out->grad.data();
  float* dx = input->grad.data();
  const int64_t count = input->data.size();
  for (int64_t k = 0; k < count; ++k) dx[k] += x[k] > 0.0f ? dy[k] : dy[k] * alpha;
}

}  // namespace varnik::autograd::ops
