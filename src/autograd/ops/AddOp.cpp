/*
 * Adds two equally shaped matrices and hands the output gradient unchanged to each operand that
 * requires one. The shape of a sets the output's size, and b has to match it.
 */
#include "autograd/ops/AddOp.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "AddOp.forward";
constexpr const char* kBackward = "AddOp.backward";
}  // namespace

void AddOp::forward() {
  const Tensor& a = *a_;
  const Tensor& b = *b_;
  require_shape(b, a.data.rows(), a.data.cols(), kForward, "b");
  prepare_output(*out_, a.data.rows(), a.data.cols());
  out_->data.map().noalias() = a.data.map() + b.data.map();
}

void AddOp::backward() {
  Tensor& a = *a_;
  Tensor& b = *b_;
  const Tensor& out = *out_;
  if (!a.requires_grad && !b.requires_grad) return;
  require_pair_for_backward(a, b, out, kBackward);
  // a and b may be one tensor: the first term then assigns, the second adds.
  for (Tensor* t : {a_, b_}) {
    if (!t->requires_grad) continue;
    // With a and b one tensor and an output gradient of 1, the passes leave 1 and then 2, the
    // derivative of x + x.
    if (t->take_unwritten()) {
      t->grad.map() = out.grad.map();
    } else {
      t->grad.map() += out.grad.map();
    }
  }
}

bool AddOp::gradient_targets(std::vector<Tensor*>& targets) const {
  // One tensor used as both operands is listed twice.
  targets.insert(targets.end(), {a_, b_});
  return true;
}

}  // namespace varnik::autograd::ops
