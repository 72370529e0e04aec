/*
 * Covers two ops that keep the number of elements: an elementwise product and a change of shape.
 * Forward fills out, the test sets out.grad, and backward adds to the inputs' gradients, so two
 * backward calls leave twice the value. Operands or extents that cannot fit make forward throw.
 */
#include "autograd/ops/MulOp.h"
#include "autograd/ops/ReshapeOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace varnik::testing;
using varnik::autograd::ops::MulOp;
using varnik::autograd::ops::ReshapeOp;

TEST(MulOp, WorkedExampleForwardBackwardAndAccumulation) {
  Tensor a = tensor_of(2, 2, {1, 2, 3, 4});
  Tensor b = tensor_of(2, 2, {5, -6, 7, 0.5f});
  Tensor out(Matrix(), true);
  MulOp op(&a, &b, &out);
  op.forward();
  expect_matrix_eq(out.data, matrix_of(2, 2, {5, -12, 21, 2}));
  out.grad = matrix_of(2, 2, {1, 2, 3, 4});
  op.backward();
  op.backward();
  expect_matrix_eq(a.grad, matrix_of(2, 2, {10, -24, 42, 4}));  // twice out.grad * b
  expect_matrix_eq(b.grad, matrix_of(2, 2, {2, 8, 18, 32}));    // twice out.grad * a
}

TEST(MulOp, SameTensorTwiceGetsBothTerms) {
  Tensor a = tensor_of(1, 3, {1, -2, 3});
  Tensor out(Matrix(), true);
  MulOp op(&a, &a, &out);
  op.forward();
  expect_matrix_eq(out.data, matrix_of(1, 3, {1, 4, 9}));
  out.grad = matrix_of(1, 3, {1, 1, 2});
  // a is both factors, so out.grad * a is added twice in one call: for the last entry 2 * 3 + 2 *
  // 3 = 12.
  op.backward();
  expect_matrix_eq(a.grad, matrix_of(1, 3, {2, -4, 12}));
}

TEST(MulOp, RefusesOperandsOfDifferentShapes) {
  Tensor a = tensor_of(2, 2, {1, 2, 3, 4});
  // Four elements as well, so comparing counts would not be enough.
  Tensor b = tensor_of(1, 4, {1, 2, 3, 4});
  Tensor out(Matrix(), true);
  MulOp op(&a, &b, &out);
  EXPECT_THROW(op.forward(), std::invalid_argument);
}

TEST(ReshapeOp, InfersTheFreeExtentAtEveryCallAndAddsGradientsBack) {
  Tensor x = tensor_of(2, 3, {1, 2, 3, 4, 5, 6});
  Tensor out(Matrix(), true);
  // -1 is worked out at each forward: 6 / 2 = 3 rows here, 4 / 2 = 2 later, and 3 elements do not
  // divide by 2.
  ReshapeOp op(&x, &out, -1, 2);
  op.forward();
  expect_matrix_eq(out.data, matrix_of(3, 2, {1, 2, 3, 4, 5, 6}));
  out.grad = matrix_of(3, 2, {1, 2, 3, 4, 5, 6});
  op.backward();
  op.backward();
  expect_matrix_eq(x.grad, matrix_of(2, 3, {2, 4, 6, 8, 10, 12}));

  x = tensor_of(1, 4, {7, 8, 9, 10});  // a replay with another batch size
  op.forward();
  expect_matrix_eq(out.data, matrix_of(2, 2, {7, 8, 9, 10}));
  x = tensor_of(1, 3, {1, 2, 3});
  EXPECT_THROW(op.forward(), std::invalid_argument);
}

TEST(ReshapeOp, ShapeForRefusesWhatCannotHoldTheCount) {
  EXPECT_EQ(ReshapeOp::shape_for(12, 3, -1), std::make_optional(std::pair<int64_t, int64_t>{3, 4}));
  EXPECT_EQ(ReshapeOp::shape_for(0, -1, 5), std::make_optional(std::pair<int64_t, int64_t>{0, 5}));
  EXPECT_FALSE(ReshapeOp::shape_for(12, 5, -1));
  EXPECT_FALSE(ReshapeOp::shape_for(12, 0, -1));
  EXPECT_FALSE(ReshapeOp::shape_for(12, -1, -1));
  // The product of -2 and -6 is 12, so the signs must be checked on their own.
  EXPECT_FALSE(ReshapeOp::shape_for(12, -2, -6));
  EXPECT_FALSE(ReshapeOp::shape_for(12, int64_t{1} << 62, 8));  // the product would overflow
}
