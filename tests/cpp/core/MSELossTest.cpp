/*
 * Fixes the scale of the squared error with small hand-worked cases: the sum over all elements is
 * divided by the number of rows, and the gradient carries the matching factor 2 / rows.
 */
#include "core/MSELoss.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

using namespace varnik::core;
using varnik::testing::tensor_of;
using varnik::autograd::Matrix;

TEST(MSELoss, DividesBySamplesNotElements) {
  MSELoss loss;
  Tensor p = tensor_of(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
  Tensor t = tensor_of(2, 2, {0.0f, 0.0f, 0.0f, 0.0f});
  // (1 + 4 + 9 + 16) / 2 rows
  EXPECT_EQ(loss.forward(&p, &t), 15.0f);
  loss.backward();
  // (P - T) * 2 / 2
  for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(p.grad.data()[k], p.data.data()[k]);
}

TEST(MSELoss, SingleColumnIsTheOrdinaryMeanSquaredError) {
  MSELoss loss;
  Tensor p = tensor_of(4, 1, {1.0f, 2.0f, 3.0f, 4.0f});
  Tensor t = tensor_of(4, 1, {1.5f, 2.0f, 1.0f, 4.0f});
  // (0.25 + 0 + 4 + 0) / 4
  EXPECT_EQ(loss.forward(&p, &t), 1.0625f);
  loss.backward();
  // 2 (P - T) / 4
  EXPECT_EQ(p.grad(0, 0), -0.25f);
  // 2 * (3 - 1) / 4 = 1.
  EXPECT_EQ(p.grad(2, 0), 1.0f);
}

TEST(MSELoss, EmptyPairGivesZero) {
  // Two of the shapes have no rows, where dividing by the row count would give 0 / 0; the third
  // has rows but no elements.
  for (auto [rows, cols] : {std::pair<int64_t, int64_t>{0, 0}, {0, 3}, {3, 0}}) {
    MSELoss loss;
    Tensor p(Matrix(rows, cols), true);
    Tensor t(Matrix(rows, cols));
    EXPECT_EQ(loss.forward(&p, &t), 0.0f) << rows << " x " << cols;
    loss.backward();
  }
}
