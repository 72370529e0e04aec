/*
 * Checks the L2 penalty against sums worked by hand: half the strength times the sum of squared
 * weights, with strength times weight added to the gradient. Parameters go in as a list of
 * pointers, and the results are read from the return value and from the tensors' own gradients.
 */
#include "core/L2Regularizer.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <stdexcept>

using namespace varnik::core;
using varnik::testing::tensor_of;
using varnik::autograd::Matrix;

TEST(L2Regularizer, ReturnsPenaltyAndAccumulatesGradient) {
  L2Regularizer reg(0.1f);
  Tensor w = tensor_of(1, 2, {1.0f, 2.0f});
  // 0.1 / 2 * (1 + 4)
  EXPECT_EQ(reg.apply({&w}), 0.25f);
  EXPECT_EQ(w.grad(0, 0), 0.1f);
  EXPECT_EQ(w.grad(0, 1), 0.2f);
  EXPECT_EQ(reg.apply({&w}), 0.25f);
  EXPECT_EQ(w.grad(0, 0), 0.2f);
  EXPECT_EQ(w.grad(0, 1), 0.4f);
  EXPECT_EQ(w.data(0, 1), 2.0f);
}

TEST(L2Regularizer, SumsOverTrainableParametersOnly) {
  L2Regularizer reg(1.0f);
  Tensor a = tensor_of(1, 1, {3.0f});
  Tensor frozen = tensor_of(1, 2, {5.0f, 6.0f}, false);
  Tensor b = tensor_of(2, 1, {1.0f, -1.0f});
  // (9 + 1 + 1) / 2
  EXPECT_EQ(reg.apply({&a, &frozen, &b}), 5.5f);
  // Frozen's 25 + 36 is absent from the sum, and its gradient is still unallocated.
  EXPECT_EQ(frozen.grad.size(), 0);
  EXPECT_EQ(b.grad(1, 0), -1.0f);
  EXPECT_EQ(reg.apply({}), 0.0f);
}

TEST(L2Regularizer, RefusesBadParametersBeforeChangingAnyGradient) {
  L2Regularizer reg(0.5f);
  Tensor good = tensor_of(1, 2, {1.0f, 2.0f});
  Tensor reshaped = tensor_of(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
  reshaped.grad.resize(1, 2);
  // The bad entry comes second, so updating while still validating would already have changed
  // good.
  EXPECT_THROW(reg.apply({&good, &reshaped}), std::invalid_argument);
  EXPECT_THROW(reg.apply({&good, nullptr}), std::invalid_argument);
  EXPECT_EQ(good.grad(0, 0), 0.0f);
  EXPECT_EQ(good.grad(0, 1), 0.0f);
}
