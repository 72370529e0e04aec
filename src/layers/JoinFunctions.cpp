/*
 * Builds a sum or a column-wise join as one op on the active tape. Both functions fetch the tape,
 * check shapes, allocate the output and then run the op, in that order, so a refused call
 * allocates nothing. The op holds pointers to the inputs and the output.
 */
#include "layers/JoinFunctions.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/AddOp.h"
#include "autograd/ops/ConcatOp.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace varnik::layers {

using autograd::Tape;
using autograd::Tensor;

namespace {

std::string shape_text(const Tensor& t) { return autograd::shape_text(t.data); }

}  // namespace

Tensor* add(Tensor& a, Tensor& b) {
  Tape& tape = *autograd::get_active_tape();
  // Nothing is broadcast: a 1 x 3 added to a 2 x 3 throws.
  if (!a.data.same_shape(b.data)) {
    throw std::invalid_argument("add: a is " + shape_text(a) + " but b is " + shape_text(b) +
                                "; the shapes must be equal");
  }
  Tensor* out = tape.alloc_like(a, a.requires_grad || b.requires_grad);
  tape.run_op(std::make_shared<autograd::ops::AddOp>(&a, &b, out));
  return out;
}

Tensor* concat(const std::vector<Tensor*>& tensors) {
  Tape& tape = *autograd::get_active_tape();
  // Must come before front(), which is undefined on an empty vector.
  if (tensors.empty()) throw std::invalid_argument("concat: needs at least one tensor, got an empty list");
  const Tensor& first = *tensors.front();
  int64_t cols = 0;
  bool needs_grad = false;
  // Starts at tensor 0 so that its columns are counted too. A 2 x 3 and a 2 x 4 give cols = 7 and
  // a 2 x 7 output; a tensor listed twice counts twice.
  for (std::size_t k = 0; k < tensors.size(); ++k) {
    const Tensor& t = *tensors[k];
    if (t.data.rows() != first.data.rows()) {
      throw std::invalid_argument("concat: tensor " + std::to_string(k) + " is " + shape_text(t) +
                                  " but tensor 0 is " + shape_text(first) + "; all need the same number of rows");
    }
    cols += t.data.cols();
    needs_grad = needs_grad || t.requires_grad;
  }
  Tensor* out = tape.alloc_tensor(autograd::arena_extent(first.data.rows()), autograd::arena_extent(cols), needs_grad);
  tape.run_op(std::make_shared<autograd::ops::ConcatOp>(tensors, out));
  return out;
}

}  // namespace varnik::layers
