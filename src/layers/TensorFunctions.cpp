/*
 * Multiplies tensors element by element and reinterprets a tensor's shape, each as one op on the
 * active tape. Arguments are checked before the output is allocated, and the op then fills it.
 */
#include "layers/TensorFunctions.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/MulOp.h"
#include "autograd/ops/ReshapeOp.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace varnik::layers {

using autograd::Tape;
using autograd::Tensor;

Tensor* mul(Tensor& a, Tensor& b) {
  Tape& tape = *autograd::get_active_tape();
  if (!a.data.same_shape(b.data)) {
    throw std::invalid_argument("mul: a is " + autograd::shape_text(a.data) + " but b is " +
                                autograd::shape_text(b.data) + "; the shapes must be equal");
  }
  Tensor* out = tape.alloc_like(a, a.requires_grad || b.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::MulOp>(&a, &b, out));
  return out;
}

Tensor* reshape(Tensor& x, int64_t rows, int64_t cols) {
  Tape& tape = *autograd::get_active_tape();
  const std::string wanted = std::to_string(rows) + " x " + std::to_string(cols);
  // Two -1s are refused because one element count cannot settle both extents.
  if (rows < -1 || cols < -1 || (rows == -1 && cols == -1)) {
    throw std::invalid_argument("reshape: rows and cols must be >= 0, one of them may be -1; got " + wanted);
  }
  // Twelve values asked for as -1 x 4 resolve to 3 x 4; as -1 x 5 they give no shape and throw.
  const auto shape = autograd::ops::ReshapeOp::shape_for(x.data.size(), rows, cols);
  if (!shape) {
    throw std::invalid_argument("reshape: x is " + autograd::shape_text(x.data) + " (" +
                                std::to_string(x.data.size()) + " values), which cannot be read as " + wanted);
  }
  Tensor* out = tape.alloc_tensor(autograd::arena_extent(shape->first), autograd::arena_extent(shape->second),
                                  x.requires_grad);
  // The op receives rows and cols as requested, -1 included, not the resolved shape, so a replay
  // can work the extent out again.
  tape.run_op(std::make_shared<autograd::ops::ReshapeOp>(&x, out, rows, cols));
  return out;
}

}  // namespace varnik::layers
