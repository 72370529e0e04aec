#pragma once
// Shape rules shared by every op.
//
// Ops run on tensors that Python can reshape between calls (Tensor.data and
// Tensor.grad setters, requires_grad switched on without gradient storage), so
// before reading or writing a matrix an op checks the shapes it relies on and
// throws std::invalid_argument naming itself instead of leaving its bounds.

#include "autograd/Tensor.h"

#include <cstdint>

namespace varnik::autograd::ops {

// The output-shape rule: when out's value is not rows x cols, resize it and, if
// out requires a gradient, resize that too and fill it with zeros. An output that
// already has the shape keeps its storage and its gradient untouched.
void prepare_output(Tensor& out, int64_t rows, int64_t cols);

// Throws unless t's value is rows x cols.
void require_shape(const Tensor& t, int64_t rows, int64_t cols, const char* op, const char* role);

// Throws unless t's gradient has its value's shape (for tensors whose gradient
// the op is about to read or accumulate into).
void require_grad_shape(const Tensor& t, const char* op, const char* role);

// The checks of an element-wise op on two operands before its backward: b and
// out shaped like a, out's gradient present, and each operand that requires a
// gradient holding one.
void require_pair_for_backward(const Tensor& a, const Tensor& b, const Tensor& out, const char* op);

}  // namespace varnik::autograd::ops
