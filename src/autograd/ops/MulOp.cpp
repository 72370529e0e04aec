/*
 * Multiplies two equally shaped tensors value by value; backward scales the output's gradient by
 * the opposite operand's value, assigning or accumulating per operand.
 */
#include "autograd/ops/MulOp.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "MulOp.forward";
constexpr const char* kBackward = "MulOp.backward";
}  // namespace

void MulOp::forward() {
  const Tensor& a = *a_;
  const Tensor& b = *b_;
  require_shape(b, a.data.rows(), a.data.cols(), kForward, "b");
  prepare_output(*out_, a.data.rows(), a.data.cols());
  // array() selects Eigen's coefficient-wise product; between the bare maps, * would mean a matrix
  // product.
  out_->data.map().array() = a.data.map().array() * b.data.map().array();
}

void MulOp::backward() {
  Tensor& a = *a_;
  Tensor& b = *b_;
  const Tensor& out = *out_;
  if (!a.requires_grad && !b.requires_grad) return;
  require_pair_for_backward(a, b, out, kBackward);
  // The products read values, never gradients, so a and b may be one tensor: it
  // then receives both terms.
  if (a.requires_grad) {
    if (a.take_unwritten()) {
      a.grad.map().array() = out.grad.map().array() * b.data.map().array();
    } else {
      a.grad.map().array() += out.grad.map().array() * b.data.map().array();
    }
  }
  if (b.requires_grad) {
    // When a and b are one tensor, the take for a has already used up the unwritten mark, so this
    // adds the second term instead of overwriting the first: value 3 with out.grad 2 gives 6 + 6 =
    // 12.
    if (b.take_unwritten()) {
      b.grad.map().array() = out.grad.map().array() * a.data.map().array();
    } else {
      b.grad.map().array() += out.grad.map().array() * a.data.map().array();
    }
  }
}

bool MulOp::gradient_targets(std::vector<Tensor*>& targets) const {
  targets.insert(targets.end(), {a_, b_});
  return true;
}

}  // namespace varnik::autograd::ops
