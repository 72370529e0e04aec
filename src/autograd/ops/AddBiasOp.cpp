#include "autograd/ops/AddBiasOp.h"

#include "autograd/ops/OpChecks.h"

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

  if (input.requires_grad) input.grad.map() += out.grad.map();
  if (bias.requires_grad) {
    // The column sum is formed first, row by row, and then added.
    const int64_t rows = out.grad.rows();
    for (int64_t j = 0; j < out.grad.cols(); ++j) {
      float sum = 0.0f;
      for (int64_t i = 0; i < rows; ++i) sum += out.grad(i, j);
      bias.grad(0, j) += sum;
    }
  }
}

}  // namespace varnik::autograd::ops
