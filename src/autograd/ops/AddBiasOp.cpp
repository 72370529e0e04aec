#include "autograd/ops/AddBiasOp.h"

#include "autograd/Vectorize.h"

#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "AddBiasOp.forward";
constexpr const char* kBackward = "AddBiasOp.backward";

// sums[j] = sum over rows i of g[i][j], accumulated row by row (the same order
// per column as a column-wise loop, but streaming through memory).
OSTREL_VECTOR_CLONES void column_sums(const float* __restrict g, int64_t rows, int64_t cols, float* __restrict sums) {
  for (int64_t j = 0; j < cols; ++j) sums[j] = 0.0f;
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t j = 0; j < cols; ++j) sums[j] += g[i * cols + j];
  }
}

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
    // The column sums are formed first and then added.
    const int64_t cols = out.grad.cols();
    if (!column_sums_.has_shape(1, cols)) column_sums_.resize(1, cols);
    column_sums(out.grad.data(), out.grad.rows(), cols, column_sums_.data());
    bias.grad.map() += column_sums_.map();
  }
}

}  // namespace varnik::autograd::ops
