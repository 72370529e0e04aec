/*
 * Checks the loss value and the gradient that backward() leaves in the prediction tensor's grad
 * against figures worked by hand. Both calls go through the same loss object, forward() first, and
 * grad is zeroed beforehand wherever there are elements to check.
 */
#include "core/BCEWithLogitsLoss.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cmath>

using namespace varnik::core;
using varnik::testing::tensor_of;

TEST(BCEWithLogitsLoss, HandWorkedValueAndGradient) {
  // x = 0: log 2 for either target, gradient (0.5 - t) / 2.
  Tensor p = tensor_of(1, 2, {0.0f, 0.0f});
  p.grad = varnik::autograd::Matrix::zeros(1, 2);
  Tensor t = tensor_of(1, 2, {1.0f, 0.0f}, false);
  BCEWithLogitsLoss loss;
  EXPECT_FLOAT_EQ(loss.forward(&p, &t), std::log(2.0f));
  loss.backward();
  EXPECT_EQ(p.grad(0, 0), -0.25f);
  EXPECT_EQ(p.grad(0, 1), 0.25f);
}

TEST(BCEWithLogitsLoss, StaysFiniteAtLogitsOfAHundred) {
  Tensor p = tensor_of(2, 2, {100.0f, -100.0f, 100.0f, -100.0f});
  p.grad = varnik::autograd::Matrix::zeros(2, 2);
  Tensor t = tensor_of(2, 2, {1.0f, 0.0f, 0.0f, 1.0f}, false);
  BCEWithLogitsLoss loss;
  // Right on the first row (losses of exp(-100)), wrong by 100 twice on the second.
  EXPECT_FLOAT_EQ(loss.forward(&p, &t), 50.0f);
  loss.backward();
  // Each entry is (sigmoid(x) - t) / 4: on the second row (1 - 0) / 4 = 0.25 and (0 - 1) / 4 =
  // -0.25.
  const float expected[4] = {0.0f, 0.0f, 0.25f, -0.25f};
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(std::isfinite(p.grad.data()[k]));
    EXPECT_NEAR(p.grad.data()[k], expected[k], 1e-30f) << k;
  }
}

TEST(BCEWithLogitsLoss, EmptyBatchGivesZero) {
  // With no rows there is nothing to average, so the result must be 0 and not the NaN of 0 / 0.
  Tensor p(varnik::autograd::Matrix(0, 3), true);
  Tensor t(varnik::autograd::Matrix(0, 3), false);
  BCEWithLogitsLoss loss;
  EXPECT_EQ(loss.forward(&p, &t), 0.0f);
  loss.backward();
}
