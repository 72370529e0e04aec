/*
 * Checks the clipper against norms worked out by hand. Each clipping test builds tensors with
 * known gradients, hands their addresses over through set_parameters and then calls clip, which
 * returns the global norm from before scaling and changes the gradients in place. A bad bound is
 * refused at construction, before there are any parameters.
 */
#include "core/GradientClipper.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <limits>
#include <stdexcept>

using namespace varnik::core;
using varnik::testing::matrix_of;

namespace {

// A parameter whose gradient holds the given values.
Tensor with_gradient(int64_t rows, int64_t cols, std::initializer_list<float> grad, bool requires_grad = true) {
  Tensor t(varnik::autograd::Matrix::zeros(rows, cols), requires_grad);
  t.grad = matrix_of(rows, cols, grad);
  return t;
}

}  // namespace

TEST(GradientClipper, ScalesEveryGradientByTheBoundOverTheGlobalNorm) {
  // Global norm sqrt(9 + 16 + 144) = 13 over two tensors.
  Tensor a = with_gradient(1, 2, {3.0f, 4.0f});
  Tensor b = with_gradient(1, 1, {12.0f});
  GradientClipper clipper(6.5f);
  clipper.set_parameters({&a, &b});
  EXPECT_EQ(clipper.clip(), 13.0);
  // The small term in the denominator puts the factor slightly under 6.5 / 13 = 0.5. It is worked
  // out in double and narrowed once, so the products below can be compared exactly.
  const auto c = static_cast<float>(6.5 / (13.0 + 1e-6));
  EXPECT_EQ(a.grad(0, 0), 3.0f * c);
  EXPECT_EQ(a.grad(0, 1), 4.0f * c);
  EXPECT_EQ(b.grad(0, 0), 12.0f * c);
}

TEST(GradientClipper, LeavesGradientsWithinTheBoundAlone) {
  Tensor a = with_gradient(1, 2, {3.0f, 4.0f});
  // The norm is 5, just under 5.1, so no factor may touch the values.
  GradientClipper clipper(5.1f);
  clipper.set_parameters({&a});
  EXPECT_EQ(clipper.clip(), 5.0);
  EXPECT_EQ(a.grad(0, 0), 3.0f);
  EXPECT_EQ(a.grad(0, 1), 4.0f);
}

TEST(GradientClipper, CountsAndScalesATensorListedTwiceOnceAndSkipsFrozenOnes) {
  Tensor shared = with_gradient(1, 2, {3.0f, 4.0f});
  Tensor frozen = with_gradient(1, 1, {100.0f}, false);
  GradientClipper clipper(1.0f);
  clipper.set_parameters({&shared, &frozen, &shared});
  EXPECT_EQ(clipper.clip(), 5.0);  // not sqrt(50), and the frozen 100 not counted
  const auto c = static_cast<float>(1.0 / (5.0 + 1e-6));
  EXPECT_EQ(shared.grad(0, 0), 3.0f * c);
  EXPECT_EQ(frozen.grad(0, 0), 100.0f);
}

TEST(GradientClipper, RefusesABoundThatMeansNothing) {
  for (float bound : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_THROW(GradientClipper{bound}, std::invalid_argument) << bound;
  }
}
