/*
 * Applies the leaky rectifier to the whole matrix as one flat array. backward chooses the slope
 * from the input's sign again, so the input must still hold the values that forward read.
 */
#include "autograd/ops/LeakyReLUOp.h"

#include "autograd/Vectorize.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {

OSTREL_VECTOR_CLONES void leaky_relu(const float* __restrict x, float* __restrict y, int64_t count, float alpha) {
  // With alpha 0.1, 3 stays 3 and -2 becomes -0.2. A NaN fails the comparison but stays NaN
  // through the multiplication.
  for (int64_t k = 0; k < count; ++k) y[k] = x[k] > 0.0f ? x[k] : alpha * x[k];
}

OSTREL_VECTOR_CLONES void leaky_relu_backward(const float* __restrict x, const float* __restrict dy,
                                              float* __restrict dx, int64_t count, float alpha) {
  for (int64_t k = 0; k < count; ++k) dx[k] += x[k] > 0.0f ? dy[k] : dy[k] * alpha;
}

}  // namespace

void LeakyReLUOp::forward() {
  prepare_output(*out_, input_->data.rows(), input_->data.cols());
  leaky_relu(input_->data.data(), out_->data.data(), input_->data.size(), alpha_);
}

void LeakyReLUOp::backward() {
  if (!input_->requires_grad) return;
  // The loop takes its length from the input's value alone, so these checks keep it inside the
  // other arrays.
  require_grad_shape(*input_, "LeakyReLUOp", "input");
  require_shape(*out_, input_->data.rows(), input_->data.cols(), "LeakyReLUOp", "output");
  require_grad_shape(*out_, "LeakyReLUOp", "output");
  leaky_relu_backward(input_->data.data(), out_->grad.data(), input_->grad.data(), input_->data.size(), alpha_);
}

}  // namespace varnik::autograd::ops
