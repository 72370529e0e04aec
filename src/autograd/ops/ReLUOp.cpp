/*
 * Replaces negative values with 0 across the flat array and, in backward, passes a gradient on
 * only where the input is above 0. That mask is taken from the input again, so its values must be
 * those forward read.
 */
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
  // Inputs -1, 0 and 2 with a dy of 5 each add 0, 0 and 5.
  for (int64_t k = 0; k < count; ++k) dx[k] += x[k] > 0.0f ? dy[k] : 0.0f;
}

}  // namespace

void ReLUOp::forward() {
  prepare_output(*out_, input_->data.rows(), input_->data.cols());
  relu(input_->data.data(), out_->data.data(), input_->data.size());
}

void ReLUOp::backward() {
  if (!input_->requires_grad) return;
  // The input's value size alone bounds the loop, so both gradients must be known to match it
  // first.
  require_grad_shape(*input_, "ReLUOp", "input");
  require_shape(*out_, input_->data.rows(), input_->data.cols(), "ReLUOp", "output");
  require_grad_shape(*out_, "ReLUOp", "output");
  relu_backward(input_->data.data(), out_->grad.data(), input_->grad.data(), input_->data.size());
}

}  // namespace varnik::autograd::ops
