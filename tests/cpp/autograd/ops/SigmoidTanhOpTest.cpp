/*
 * Runs the same four tests over two smooth activations. Reference supplies, per op, the function
 * and its slope in double precision; the typed suite picks it by TypeParam, so a further op needs
 * a specialisation and an entry in SmoothOps. Slopes take the output y, not x, so a test computes
 * y first and feeds it to slope.
 */
#include "autograd/ops/SigmoidOp.h"
#include "autograd/ops/TanhOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace varnik::autograd;
using namespace varnik::testing;

namespace {

// The two smooth activations share their shape rules; each case brings its own
// reference function and derivative written in terms of the output.
template <typename OpT>
struct Reference;

template <>
struct Reference<ops::SigmoidOp> {
  static double value(double x) { return 1.0 / (1.0 + std::exp(-x)); }
  // At x = 0, y is 0.5 and the slope 0.5 * 0.5 = 0.25.
  static double slope(double y) { return y * (1.0 - y); }
};

template <>
struct Reference<ops::TanhOp> {
  static double value(double x) { return std::tanh(x); }
  // At x = 0, y is 0 and the slope is 1, its largest value.
  static double slope(double y) { return 1.0 - y * y; }
};

template <typename OpT>
class SmoothActivationOp : public ::testing::Test {};

using SmoothOps = ::testing::Types<ops::SigmoidOp, ops::TanhOp>;
TYPED_TEST_SUITE(SmoothActivationOp, SmoothOps);

}  // namespace

TYPED_TEST(SmoothActivationOp, ForwardAndAccumulatingBackwardMatchTheFormula) {
  Tensor x(matrix_of(2, 3, {-3, -0.5f, 0, 0.25f, 1, 4}), true);
  Tensor out(Matrix(), true);
  TypeParam op(&x, &out);
  op.forward();
  ASSERT_TRUE(out.data.has_shape(2, 3));
  out.grad = matrix_of(2, 3, {1, 2, 3, -1, 0.5f, 2});
  op.backward();
  op.backward();
  for (int64_t k = 0; k < 6; ++k) {
    const double y = Reference<TypeParam>::value(x.data.data()[k]);
    EXPECT_NEAR(out.data.data()[k], y, 1e-6) << k;
    // The factor 2 stands for the two backward calls. For x = 0 and out.grad 3, sigmoid gives 2 *
    // 3 * 0.25 = 1.5.
    EXPECT_NEAR(x.grad.data()[k], 2.0 * out.grad.data()[k] * Reference<TypeParam>::slope(y), 1e-5) << k;
  }
}

TYPED_TEST(SmoothActivationOp, SaturatesWithoutOverflow) {
  // exp(90) is about 1.2e39, beyond the float range but well inside double, so the reference stays
  // finite where a float exponential overflows.
  Tensor x(matrix_of(1, 4, {-200, -90, 90, 200}), true);
  Tensor out(Matrix(), true);
  TypeParam op(&x, &out);
  op.forward();
  out.grad = matrix_of(1, 4, {1, 1, 1, 1});
  op.backward();
  for (int64_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(out.data.data()[k], Reference<TypeParam>::value(x.data.data()[k]), 1e-7) << k;
    EXPECT_FALSE(std::isnan(x.grad.data()[k])) << k;
  }
}

TYPED_TEST(SmoothActivationOp, GradientMatchesCentralDifference) {
  Tensor x(random_matrix(3, 4, 21, -2.0f, 2.0f), true);
  Tensor out(Matrix(), true);
  TypeParam op(&x, &out);
  op.forward();
  const Matrix seed = random_matrix(3, 4, 22);
  out.grad = seed;
  op.backward();
  expect_gradient_matches(x.data, x.grad, {0, 3, 5, 11}, out, seed, [&] { op.forward(); });
}

TYPED_TEST(SmoothActivationOp, InputWithoutGradientIsNotTouchedAndChangedShapesAreRefused) {
  Tensor frozen(matrix_of(1, 2, {1, 2}), false);
  Tensor frozen_out(Matrix(), true);
  TypeParam frozen_op(&frozen, &frozen_out);
  frozen_op.forward();
  frozen_out.grad = matrix_of(1, 2, {1, 1});
  frozen_op.backward();
  EXPECT_EQ(frozen.grad.size(), 0);

  Tensor x(matrix_of(1, 2, {1, 2}), true);
  Tensor out(Matrix(), true);
  TypeParam op(&x, &out);
  op.forward();
  // Still two elements, but turned from a row into a column.
  out.data = Matrix::zeros(2, 1);
  EXPECT_THROW(op.backward(), std::invalid_argument);
}
