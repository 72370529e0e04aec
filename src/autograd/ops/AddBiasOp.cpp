/*
 * Adds a single bias row to a batch and routes the output gradient back to both operands. forward
 * sizes the output before writing it, and backward runs its shape checks before it changes a
 * gradient, so a check that throws leaves both as they were. The input and bias terms are then
 * handled independently.
 */
#include "autograd/ops/AddBiasOp.h"

#include "autograd/ops/ColumnSums.h"
#include "autograd/ops/OpChecks.h"

#include <cstdint>

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "AddBiasOp.forward";
constexpr const char* kBackward = "AddBiasOp.backward";

}  // namespace

AddBiasOp::AddBiasOp(Tensor* input, Tensor* bias, Tensor* out) : input_(input), bias_(bias), out_(out) {}

void AddBiasOp::forward() {
  const Tensor& input = *input_;
  const Tensor& bias = *bias_;
  require_shape(bias, 1, input.data.cols(), kForward, "bias");
  prepare_output(*out_, input.data.rows(), input.data.cols());
  // Each result depends only on the input value at its own position, so the in-place case reads no
  // value that was already overwritten.
  out_->data.map().noalias() = input.data.map().rowwise() + bias.data.map().row(0);
}

void AddBiasOp::backward() {
  Tensor& input = *input_;
  Tensor& bias = *bias_;
  const Tensor& out = *out_;
  if (!input.requires_grad && !bias.requires_grad) return;
  require_shape(bias, 1, input.data.cols(), kBackward, "bias");
  require_shape(out, input.data.rows(), input.data.cols(), kBackward, "output");
  require_grad_shape(out, kBackward, "output");
  if (input.requires_grad) require_grad_shape(input, kBackward, "input");
  if (bias.requires_grad) require_grad_shape(bias, kBackward, "bias");

  // In place, out's gradient is input's: it already holds the pass-through term.
  if (input.requires_grad && input_ != out_) {
    if (input.take_unwritten()) {
      input.grad.map() = out.grad.map();
    } else {
      input.grad.map() += out.grad.map();
    }
  }
  if (bias.requires_grad) {
    // The bias term is added in either case, never assigned, so the gradient is settled before the
    // += reads it.
    bias.settle_grad();
    // The column sums are formed first and then added.
    const float* g = out.grad.data();
    // Output gradient rows (1, 2) and (3, 4) give the bias (4, 6).
    column_sums(out.grad.rows(), out.grad.cols(), column_sums_, [g](int64_t k) { return g[k]; });
    bias.grad.map() += column_sums_.map();
  }
}

bool AddBiasOp::gradient_targets(std::vector<Tensor*>& targets) const {
  if (input_ != out_) targets.push_back(input_);
  targets.push_back(bias_);
  return true;
}

}  // namespace varnik::autograd::ops
