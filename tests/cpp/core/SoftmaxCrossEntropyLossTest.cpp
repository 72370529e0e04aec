/*
 * Checks a loss that takes raw scores and target distributions, one sample per row, and returns
 * the cross-entropy averaged over the rows. Tests call forward first and then backward, which
 * takes no arguments and so depends on the tensors of the latest forward call. The gradient lands
 * in the prediction tensor as (softmax - target) / rows. Apart from one test with tolerances,
 * comparisons are exact, so reordering float operations can fail them.
 */
#include "core/SoftmaxCrossEntropyLoss.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <random>

using namespace varnik::core;
using varnik::testing::tensor_of;
using varnik::autograd::Matrix;

TEST(SoftmaxCrossEntropyLoss, UniformLogitsGiveLogOfClassCount) {
  SoftmaxCrossEntropyLoss loss;
  Tensor p = tensor_of(1, 2, {0.0f, 0.0f});
  Tensor t = tensor_of(1, 2, {1.0f, 0.0f});
  EXPECT_EQ(loss.forward(&p, &t), std::log(2.0f));
  loss.backward();
  // Equal scores give a softmax of 0.5 each, so the gradient is 0.5 - 1 and 0.5 - 0.
  EXPECT_EQ(p.grad(0, 0), -0.5f);
  EXPECT_EQ(p.grad(0, 1), 0.5f);
}

TEST(SoftmaxCrossEntropyLoss, LargeLogitsDoNotOverflow) {
  SoftmaxCrossEntropyLoss loss;
  Tensor p = tensor_of(1, 2, {1000.0f, 0.0f});
  Tensor right = tensor_of(1, 2, {1.0f, 0.0f});
  Tensor wrong = tensor_of(1, 2, {0.0f, 1.0f});
  EXPECT_EQ(loss.forward(&p, &right), 0.0f);
  // exp(1000) is infinite in float, so the row maximum has to come off first: the scores become 0
  // and -1000, the exponentials sum to 1, and the wrong class costs 0 - (-1000).
  EXPECT_EQ(loss.forward(&p, &wrong), 1000.0f);
  // The second forward's target applies here: (1, 0) - (0, 1).
  loss.backward();
  EXPECT_EQ(p.grad(0, 0), 1.0f);
  EXPECT_EQ(p.grad(0, 1), -1.0f);
}

TEST(SoftmaxCrossEntropyLoss, AveragesOverRows) {
  SoftmaxCrossEntropyLoss one_loss, two_loss;
  Tensor one = tensor_of(1, 3, {0.3f, -1.2f, 2.0f});
  Tensor one_t = tensor_of(1, 3, {0.0f, 0.0f, 1.0f});
  Tensor two = tensor_of(2, 3, {0.3f, -1.2f, 2.0f, 0.3f, -1.2f, 2.0f});
  Tensor two_t = tensor_of(2, 3, {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f});
  // Repeating a row leaves the average loss unchanged, while each copy gets half the gradient.
  EXPECT_EQ(two_loss.forward(&two, &two_t), one_loss.forward(&one, &one_t));
  one_loss.backward();
  two_loss.backward();
  for (int64_t j = 0; j < 3; ++j) {
    EXPECT_EQ(two.grad(0, j), 0.5f * one.grad(0, j));
    EXPECT_EQ(two.grad(1, j), 0.5f * one.grad(0, j));
  }
}

TEST(SoftmaxCrossEntropyLoss, SoftTargetsAreUsedUnchanged) {
  SoftmaxCrossEntropyLoss loss;
  Tensor p = tensor_of(2, 2, {1.0f, 3.0f, 0.0f, 0.0f});
  Tensor t = tensor_of(2, 2, {0.5f, 0.5f, 0.25f, 0.75f});
  // Row 0 shifted by its maximum 3 is (-2, 0). Row 1 gives 0.5 to both classes, so its targets
  // 0.25 and 0.75 add up to one log(0.5).
  const double e = std::exp(-2.0);
  const double s0 = e / (1.0 + e), s1 = 1.0 / (1.0 + e);
  const double expected = -(0.5 * std::log(s0) + 0.5 * std::log(s1) + std::log(0.5)) / 2.0;
  EXPECT_NEAR(loss.forward(&p, &t), expected, 1e-6);
  loss.backward();
  EXPECT_NEAR(p.grad(0, 0), (s0 - 0.5) / 2, 1e-7);
  EXPECT_NEAR(p.grad(0, 1), (s1 - 0.5) / 2, 1e-7);
  EXPECT_NEAR(p.grad(1, 0), (0.5 - 0.25) / 2, 1e-7);
  EXPECT_NEAR(p.grad(1, 1), (0.5 - 0.75) / 2, 1e-7);
}

TEST(SoftmaxCrossEntropyLoss, BatchOfZeroRowsGivesZero) {
  SoftmaxCrossEntropyLoss loss;
  // Averaging over no rows would be 0 / 0, which is NaN.
  Tensor p(Matrix(0, 3), true);
  Tensor t(Matrix(0, 3));
  EXPECT_EQ(loss.forward(&p, &t), 0.0f);
  loss.backward();
}

TEST(SoftmaxCrossEntropyLoss, FollowsTheStatedArithmeticExactly) {
  // Random logits and soft targets, compared bit for bit with the defining formula:
  // acc accumulates (Z - log S) * T with fused multiply-adds in row-major order.
  // A power-of-two row count keeps the final division exact, so acc shows through.
  const int64_t rows = 2, cols = 33;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
  Tensor p(Matrix(rows, cols), true);
  Tensor t(Matrix(rows, cols));
  for (int64_t k = 0; k < rows * cols; ++k) {
    p.data.data()[k] = uniform(rng);
    // Targets land in [0, 1] but a row need not sum to 1, so a loss that normalised them would
    // differ.
    t.data.data()[k] = std::fabs(uniform(rng)) / 4.0f;
  }

  float acc = 0.0f;
  Matrix expected_grad = Matrix::zeros(rows, cols);
  for (int64_t i = 0; i < rows; ++i) {
    float m = p.data(i, 0);
    for (int64_t j = 1; j < cols; ++j) m = std::max(m, p.data(i, j));
    float s = 0.0f;
    for (int64_t j = 0; j < cols; ++j) s += std::exp(p.data(i, j) - m);
    for (int64_t j = 0; j < cols; ++j) {
      // acc runs on across rows; a separate sum per row could round differently.
      acc = std::fmaf(p.data(i, j) - m - std::log(s), t.data(i, j), acc);
      expected_grad(i, j) = std::fmaf(1.0f / rows, std::exp(p.data(i, j) - m) / s - t.data(i, j), 0.0f);
    }
  }

  SoftmaxCrossEntropyLoss loss;
  EXPECT_EQ(loss.forward(&p, &t), -acc / rows);
  loss.backward();
  for (int64_t k = 0; k < rows * cols; ++k) EXPECT_EQ(p.grad.data()[k], expected_grad.data()[k]) << k;
}
