/*
 * Multiplies two matrices in forward and, in backward, turns the output's gradient into one
 * further product for each operand that requires a gradient. Both directions check the tensors'
 * current shapes first, so a mismatch throws before this op writes a value or a gradient.
 */
#include "autograd/ops/MatMulOp.h"

#include "autograd/Product.h"
#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "MatMulOp.forward";
constexpr const char* kBackward = "MatMulOp.backward";
}  // namespace

MatMulOp::MatMulOp(Tensor* input, Tensor* weight, Tensor* out) : input_(input), weight_(weight), out_(out) {}

void MatMulOp::forward() {
  const Tensor& input = *input_;
  const Tensor& weight = *weight_;
  // Only the row count is really tested, since weight's own column count is passed back in: a 4 x
  // 3 input needs 3 weight rows, and a 3 x 2 weight then gives a 4 x 2 output.
  require_shape(weight, input.data.cols(), weight.data.cols(), kForward, "weight");
  prepare_output(*out_, input.data.rows(), weight.data.cols());
  product_assign(out_->data.map(), input.data.map(), weight.data.map());
}

void MatMulOp::backward() {
  Tensor& input = *input_;
  Tensor& weight = *weight_;
  const Tensor& out = *out_;
  if (!input.requires_grad && !weight.requires_grad) return;
  // Every operand may have been reshaped since forward: check all before writing.
  require_shape(weight, input.data.cols(), weight.data.cols(), kBackward, "weight");
  require_shape(out, input.data.rows(), weight.data.cols(), kBackward, "output");
  require_grad_shape(out, kBackward, "output");
  if (input.requires_grad) require_grad_shape(input, kBackward, "input");
  if (weight.requires_grad) require_grad_shape(weight, kBackward, "weight");

  const Matrix& input_value = input.data;
  const Matrix& weight_value = weight.data;
  if (input.requires_grad) {
    if (input.take_unwritten()) {
      product_assign_bt(input.grad.map(), out.grad.map(), weight_value.map());
    } else {
      product_add_bt(input.grad.map(), out.grad.map(), weight_value.map());
    }
  }
  if (weight.requires_grad) {
    // Unlike the input, the weight has no assigning branch: the product below only accumulates, so
    // the gradient has to be settled first.
    weight.settle_grad();
    product_add_at(weight.grad.map(), input_value.map(), out.grad.map());
  }
}

bool MatMulOp::gradient_targets(std::vector<Tensor*>& targets) const {
  targets.insert(targets.end(), {input_, weight_});
  return true;
}

}  // namespace varnik::autograd::ops
