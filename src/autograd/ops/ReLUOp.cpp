#include "autograd/ops/ReLUOp.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

void ReLUOp::forward() {
  prepare_output(*out, input->data.rows(), input->data.cols());
  const float* x = input->data.data();
  float* y = out->data.data();
  const int64_t count = input->data.size();
  for (int64_t k = 0; k < count; ++k) {
    // x != x keeps a NaN visible downstream instead of hiding it as 0.
    y[k] = (x[k] > 0.0f || x[k] != x[k]) ? x[k] : 0.0f;
  }
}

void ReLUOp::backward() {
  if (!input->requires_grad) return;
  require_grad_shape(*input, "ReLUOp", "input");
  require_shape(*out, input->data.rows(), input->data.cols(), "ReLUOp", "output");
  require_grad_shape(*out, "ReLUOp", "output");
  const float* x = input->data.data();
  const float* dy = out->grad.data();
  float* dx = input->grad.data();
  const int64_t count = input->data.size();
  for (int64_t k = 0; k < count; ++k) dx[k] += x[k] > 0.0f ? dy[k] : 0.0f;
}

}  // namespace varnik::autograd::ops
