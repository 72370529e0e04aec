/*
 * Fills the output with the logistic function of each input element and, going back, scales the
 * output's gradient by the slope into the input's. backward takes the slope from the stored
 * outputs instead of calling exp again, so the output must still hold the latest forward's values.
 */
#include "autograd/ops/SigmoidOp.h"

#include "autograd/Vectorize.h"
#include "autograd/ops/OpChecks.h"

#include <cmath>

namespace varnik::autograd::ops {

namespace {

// Not cloned: the library's scalar sigmoid is used by every build, so results do
// not depend on the processor.
void sigmoid(const float* __restrict x, float* __restrict y, int64_t count) {
  // Where -x exceeds about 88.7, exp overflows to infinity and the quotient becomes 0, not NaN.
  for (int64_t k = 0; k < count; ++k) y[k] = 1.0f / (1.0f + std::exp(-x[k]));
}

OSTREL_VECTOR_CLONES void sigmoid_backward(const float* __restrict y, const float* __restrict dy,
                                       float* __restrict dx, int64_t count) {
  // With y = 0.5 and dy = 2 this adds 2 * 0.25 = 0.5, keeping what dx already held.
  for (int64_t k = 0; k < count; ++k) dx[k] += dy[k] * (y[k] * (1.0f - y[k]));
}

}  // namespace

void SigmoidOp::forward() {
  prepare_output(*out_, input_->data.rows(), input_->data.cols());
  sigmoid(input_->data.data(), out_->data.data(), input_->data.size());
}

void SigmoidOp::backward() {
  if (!input_->requires_grad) return;
  require_grad_shape(*input_, "SigmoidOp", "input");
  require_shape(*out_, input_->data.rows(), input_->data.cols(), "SigmoidOp", "output");
  require_grad_shape(*out_, "SigmoidOp", "output");
  sigmoid_backward(out_->data.data(), out_->grad.data(), input_->grad.data(), input_->data.size());
}

}  // namespace varnik::autograd::ops
