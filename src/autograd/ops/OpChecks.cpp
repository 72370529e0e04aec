/*
 * Holds the shape tests that ops run before they touch raw storage. prepare_output makes an output
 * fit, while the others change nothing and throw with the op and operand named in the message.
 */
#include "autograd/ops/OpChecks.h"

#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {

void prepare_output(Tensor& out, int64_t rows, int64_t cols) {
  // Only the value's shape is tested, so a gradient of another shape survives this return;
  // require_grad_shape catches it in backward.
  if (out.data.has_shape(rows, cols)) return;
  out.data.resize(rows, cols);
  if (out.requires_grad) {
    out.grad.resize(rows, cols);
    // Ops add into gradients, so resized storage has to start from zero.
    out.grad.set_zero();
  }
}

void require_shape(const Tensor& t, int64_t rows, int64_t cols, const char* op, const char* role) {
  if (t.data.has_shape(rows, cols)) return;
  throw std::invalid_argument(std::string(op) + ": " + role + " is " + shape_text(t.data.rows(), t.data.cols()) +
                              ", expected " + shape_text(rows, cols));
}

void require_grad_shape(const Tensor& t, const char* op, const char* role) {
  if (t.grad_matches()) return;
  throw std::invalid_argument(std::string(op) + ": gradient of " + role + " is " +
                              shape_text(t.grad.rows(), t.grad.cols()) + " but its value is " +
                              shape_text(t.data.rows(), t.data.cols()));
}

void require_pair_for_backward(const Tensor& a, const Tensor& b, const Tensor& out, const char* op) {
  // b and out are both measured against a, so passing means all three values agree.
  require_shape(b, a.data.rows(), a.data.cols(), op, "b");
  require_shape(out, a.data.rows(), a.data.cols(), op, "output");
  require_grad_shape(out, op, "output");
  if (a.requires_grad) require_grad_shape(a, op, "a");
  if (b.requires_grad) require_grad_shape(b, op, "b");
}

}  // namespace varnik::autograd::ops
