/*
 * Drives one op through forward and backward on tiny matrices and checks exact values, a numeric
 * derivative and the refusals. Forward must come first, since it gives out its shape and gradient
 * storage; a test then writes out.grad by hand, and backward adds the result to x.grad.
 */
#include "autograd/ops/LeakyReLUOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace varnik::autograd;
using namespace varnik::testing;
using ops::LeakyReLUOp;

TEST(LeakyReLUOp, ForwardAndAccumulatingBackwardByHand) {
  Tensor x(matrix_of(1, 3, {-2, 0, 3}), true);
  Tensor out(Matrix(), true);
  LeakyReLUOp op(&x, &out, 0.1f);
  op.forward();
  EXPECT_EQ(values_of(out.data), (std::vector<float>{-2 * 0.1f, 0, 3}));
  out.grad = matrix_of(1, 3, {1, 1, 1});
  op.backward();
  // The derivative at exactly 0 is alpha.
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0.1f, 0.1f, 1}));
  // Nothing clears x.grad between the calls, so 0.1 becomes 0.2 and 1 becomes 2.
  op.backward();
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0.2f, 0.2f, 2}));
}

TEST(LeakyReLUOp, GradientMatchesCentralDifference) {
  // No entry is closer to 0 than 0.2, so a small step stays on one side of the kink.
  Tensor x(matrix_of(2, 3, {-0.7f, 0.4f, 1.3f, 0.9f, -0.2f, -1.5f}), true);
  Tensor out(Matrix(), true);
  LeakyReLUOp op(&x, &out, 0.3f);
  op.forward();
  const Matrix seed = random_matrix(2, 3, 11);
  out.grad = seed;
  op.backward();
  expect_gradient_matches(x.data, x.grad, {0, 1, 2, 3, 4, 5}, out, seed, [&] { op.forward(); }, 1e-2f);
}

TEST(LeakyReLUOp, OutputShapeRule) {
  Tensor x(matrix_of(1, 2, {1, -1}), true);
  Tensor out(Matrix::zeros(1, 2), true);
  out.grad = matrix_of(1, 2, {3, 4});
  LeakyReLUOp op(&x, &out, 0.5f);
  op.forward();
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{3, 4}));
  // A wider input makes forward replace out.grad, and the old 3 and 4 must not survive in it.
  x.data = matrix_of(1, 3, {-2, 2, 0});
  op.forward();
  ASSERT_TRUE(out.grad.has_shape(1, 3));
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(values_of(out.data), (std::vector<float>{-1, 2, 0}));
}

TEST(LeakyReLUOp, InputWithoutGradientIsNotTouchedAndStaleShapesAreRefused) {
  Tensor frozen(matrix_of(1, 2, {1, -2}), false);
  Tensor out(Matrix(), true);
  LeakyReLUOp frozen_op(&frozen, &out, 0.1f);
  frozen_op.forward();
  out.grad = matrix_of(1, 2, {1, 1});
  frozen_op.backward();
  EXPECT_EQ(frozen.grad.size(), 0);

  Tensor x(matrix_of(1, 2, {1, -2}), true);
  LeakyReLUOp op(&x, &out, 0.1f);
  op.forward();
  // out still has the 1 x 2 shape of the last forward.
  x.data = Matrix::zeros(4, 4);
  EXPECT_THROW(op.backward(), std::invalid_argument);
}
