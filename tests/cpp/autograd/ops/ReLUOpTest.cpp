/*
 * Checks a rectifier by hand-worked values, by a numeric derivative and by the shapes it accepts.
 * Forward writes out and keeps or replaces out.grad; backward reads x and out.grad and adds to
 * x.grad only where x is above 0. A tensor that does not ask for gradients must keep its empty
 * one.
 */
#include "autograd/ops/ReLUOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace varnik::autograd;
using namespace varnik::testing;
using ops::ReLUOp;

TEST(ReLUOp, ForwardAndAccumulatingBackwardByHand) {
  Tensor x(matrix_of(1, 3, {-1, 0, 2}), true);
  Tensor out(Matrix(), true);
  ReLUOp op(&x, &out);
  op.forward();
  EXPECT_EQ(values_of(out.data), (std::vector<float>{0, 0, 2}));
  out.grad = matrix_of(1, 3, {5, 6, 7});
  op.backward();
  // The derivative at exactly 0 is 0: the test reads the input, not the output.
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0, 0, 7}));
  op.backward();
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0, 0, 14}));
}

TEST(ReLUOp, NaNInputPropagatesForwardAndPassesNoGradient) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor x(matrix_of(1, 2, {nan, 3}), true);
  Tensor out(Matrix(), true);
  ReLUOp op(&x, &out);
  op.forward();
  EXPECT_TRUE(std::isnan(out.data(0, 0)));
  out.grad = matrix_of(1, 2, {1, 1});
  op.backward();
  // NaN > 0 is false, so testing the input gives the NaN entry gradient 0, while the 3 beside it
  // gets 1.
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0, 1}));
}

TEST(ReLUOp, GradientMatchesCentralDifference) {
  // Entries kept away from the kink at 0, where the difference quotient is not the derivative.
  Tensor x(matrix_of(2, 3, {-0.7f, 0.4f, 1.3f, 0.9f, -0.2f, -1.5f}), true);
  Tensor out(Matrix(), true);
  ReLUOp op(&x, &out);
  op.forward();
  const Matrix seed = random_matrix(2, 3, 7);
  out.grad = seed;
  op.backward();
  expect_gradient_matches(x.data, x.grad, {0, 1, 2, 3, 4, 5}, out, seed, [&] { op.forward(); }, 1e-2f);
}

TEST(ReLUOp, OutputShapeRule) {
  Tensor x(matrix_of(1, 2, {1, -1}), true);
  Tensor out(Matrix::zeros(1, 2), true);
  // 3 and 4 are marks: forward must leave them while out keeps its shape, and drop them for zeros
  // when it becomes 3 x 1.
  out.grad = matrix_of(1, 2, {3, 4});
  ReLUOp op(&x, &out);
  op.forward();
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{3, 4})) << "same shape keeps the gradient";
  x.data = matrix_of(3, 1, {1, 2, 3});
  x.grad = Matrix::zeros(3, 1);
  op.forward();
  ASSERT_TRUE(out.grad.has_shape(3, 1));
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(values_of(out.data), (std::vector<float>{1, 2, 3}));
}

TEST(ReLUOp, InputWithoutGradientIsNotTouched) {
  Tensor x(matrix_of(1, 2, {1, 2}), false);
  Tensor out(Matrix(), true);
  ReLUOp op(&x, &out);
  op.forward();
  out.grad = matrix_of(1, 2, {1, 1});
  op.backward();
  EXPECT_EQ(x.grad.size(), 0);
}

TEST(ReLUOp, BackwardRefusesShapesChangedAfterForward) {
  Tensor x(matrix_of(1, 2, {1, 2}), true);
  Tensor out(Matrix(), true);
  ReLUOp op(&x, &out);
  op.forward();
  out.grad = Matrix::zeros(5, 5);
  EXPECT_THROW(op.backward(), std::invalid_argument);
  // out.grad is put right first, so the throw below can come only from out.data, which has the
  // right count but the wrong shape.
  out.grad = Matrix::zeros(1, 2);
  out.data = Matrix::zeros(2, 1);
  EXPECT_THROW(op.backward(), std::invalid_argument);
  // Forward gives out its 1 x 2 shape back, leaving x.grad as the one mismatch.
  op.forward();
  x.grad = Matrix();
  EXPECT_THROW(op.backward(), std::invalid_argument);
}
