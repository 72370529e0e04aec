/*
 * Checks batch normalisation of each column of a batch. A training forward normalises with the
 * batch's own mean and variance, moves the running statistics towards them and leaves behind what
 * backward needs; evaluation normalises with the running statistics and changes none of them. The
 * op reads the training flag through a pointer at each call, so a test can flip it between forward
 * and backward. The fixture owns the operands, and tests edit them in place between calls.
 */
#include "autograd/ops/BatchNorm1dOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

using namespace varnik::autograd;
using namespace varnik::testing;
using ops::BatchNorm1dOp;

namespace {

// The operands a layer of F features would own, with an op over them.
struct Fixture {
  // The op keeps pointers into this object, so a copied or moved fixture would still address the
  // old one.
  Fixture(Matrix input, float momentum, float eps)
      : x(std::move(input), true),
        scale(Matrix::zeros(1, x.data.cols()), true),
        shift(Matrix::zeros(1, x.data.cols()), true),
        out(Matrix(), true),
        running_mean(Matrix::zeros(1, x.data.cols())),
        running_var(Matrix::zeros(1, x.data.cols())),
        op(&x, &scale, &shift, &out, &running_mean, &running_var, &training, momentum, eps) {
    // Scale 1 and shift 0 let the normalised values through unchanged, so tests can compare them
    // directly.
    scale.data.map().setConstant(1.0f);
    running_var.map().setConstant(1.0f);
  }

  // Members are initialised in this order: x comes first because the others take their width from
  // x.data.cols(), and op last because it points to the rest.
  Tensor x;
  Tensor scale;
  Tensor shift;
  Tensor out;
  Matrix running_mean;
  Matrix running_var;
  bool training = true;
  BatchNorm1dOp op;
};

void expect_near_values(const Matrix& m, std::vector<float> expected, float tolerance = 1e-6f) {
  // Stops this helper on a size mismatch, which keeps the loop below within bounds.
  ASSERT_EQ(m.size(), static_cast<int64_t>(expected.size()));
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(m.data()[k], expected[k], tolerance) << "entry " << k;
}

}  // namespace

TEST(BatchNorm1dOp, TrainingForwardAndBackwardWorkedExample) {
  Fixture f(matrix_of(3, 2, {1, 2, 3, 6, 5, 1}), 0.1f, 0.0f);
  f.op.forward();
  // Column means 3, 3; biased variances 8/3, 14/3.
  expect_near_values(f.out.data, {-1.2247449f, -0.4629100f, 0.0f, 1.3887301f, 1.2247449f, -0.9258201f});
  // 0.9 * 1 + 0.1 * (3 / 2) * var: the running variance takes the unbiased variance.
  expect_near_values(f.running_mean, {0.3f, 0.3f});
  expect_near_values(f.running_var, {1.3f, 1.6f});

  f.out.grad = matrix_of(3, 2, {1, 0, 0, 2, 0, 0});
  f.op.backward();
  // The shift gradient is the column sum of the output gradient. The scale gradient weights it by
  // the normalised values: 1 * -1.2247449 and 2 * 1.3887301.
  expect_near_values(f.shift.grad, {1, 2});
  expect_near_values(f.scale.grad, {-1.2247449f, 2.7774603f});
  // With z the normalised value and n = 3, an entry is (n * dy - sum(dy) - z * sum(dy * z)) / (n *
  // sqrt(var)). For the first: (3 - 1 - 1.5) / (3 * 1.6330) = 0.1021.
  expect_near_values(f.x.grad, {0.1020621f, -0.1102167f, -0.2041241f, 0.0220433f, 0.1020621f, 0.0881733f});
  // Adding a constant to a column does not change the output, so its input gradients must sum to
  // 0.
  for (int64_t j = 0; j < 2; ++j) {
    EXPECT_NEAR(f.x.grad(0, j) + f.x.grad(1, j) + f.x.grad(2, j), 0.0f, 1e-6f);
  }
}

TEST(BatchNorm1dOp, BackwardAccumulates) {
  Fixture f(random_matrix(4, 3, 1), 0.1f, 1e-5f);
  f.op.forward();
  f.out.grad = random_matrix(4, 3, 2);
  f.op.backward();
  const std::vector<float> x_once = values_of(f.x.grad);
  const std::vector<float> scale_once = values_of(f.scale.grad);
  const std::vector<float> shift_once = values_of(f.shift.grad);
  // Runs without a new forward, so the first backward must leave the saved forward state intact.
  f.op.backward();
  for (int k = 0; k < 12; ++k) EXPECT_FLOAT_EQ(f.x.grad.data()[k], 2 * x_once[k]);
  for (int j = 0; j < 3; ++j) {
    EXPECT_FLOAT_EQ(f.scale.grad.data()[j], 2 * scale_once[j]);
    EXPECT_FLOAT_EQ(f.shift.grad.data()[j], 2 * shift_once[j]);
  }
}

TEST(BatchNorm1dOp, TrainingGradientMatchesCentralDifference) {
  Fixture f(random_matrix(5, 3, 3, -2.0f, 2.0f), 0.1f, 1e-3f);
  f.scale.data = random_matrix(1, 3, 4, 0.5f, 1.5f);
  f.shift.data = random_matrix(1, 3, 5);
  f.op.forward();
  const Matrix seed = random_matrix(5, 3, 6);
  f.out.grad = seed;
  f.op.backward();
  // Each rerun also moves the running statistics, but training output does not depend on them, so
  // the differences stay valid.
  const auto rerun = [&] { f.op.forward(); };
  expect_gradient_matches(f.x.data, f.x.grad, {0, 4, 8, 13}, f.out, seed, rerun, 1e-2f, 1e-2);
  expect_gradient_matches(f.scale.data, f.scale.grad, {0, 1, 2}, f.out, seed, rerun);
  expect_gradient_matches(f.shift.data, f.shift.grad, {0, 1, 2}, f.out, seed, rerun);
}

TEST(BatchNorm1dOp, EvaluationUsesRunningStatisticsAndPassesNoGradient) {
  Fixture f(matrix_of(2, 2, {1, -2, 3, 4}), 0.1f, 1e-5f);
  f.training = false;
  f.scale.data = matrix_of(1, 2, {2, 3});
  f.shift.data = matrix_of(1, 2, {0.5f, -1});
  f.op.forward();
  // The factor 1 / sqrt(var + eps) for the running variance of 1; the running mean is 0, so
  // nothing is subtracted.
  const float s = std::sqrt(1.0f / (1.0f + 1e-5f));
  // The comparison is exact, so the expectation must round as the op does: x * s first, then one
  // fused multiply-add with scale and shift.
  EXPECT_EQ(values_of(f.out.data), (std::vector<float>{std::fmaf(1 * s, 2, 0.5f), std::fmaf(-2 * s, 3, -1),
                                                       std::fmaf(3 * s, 2, 0.5f), std::fmaf(4 * s, 3, -1)}));
  EXPECT_EQ(values_of(f.running_mean), (std::vector<float>{0, 0}));
  EXPECT_EQ(values_of(f.running_var), (std::vector<float>{1, 1}));
  f.out.grad = matrix_of(2, 2, {1, 1, 1, 1});
  f.op.backward();
  EXPECT_EQ(values_of(f.x.grad), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(values_of(f.scale.grad), (std::vector<float>{0, 0}));
  EXPECT_EQ(values_of(f.shift.grad), (std::vector<float>{0, 0}));
}

TEST(BatchNorm1dOp, SwitchingToEvaluationBeforeBackwardSuppressesGradients) {
  Fixture f(random_matrix(3, 2, 7), 0.1f, 1e-5f);
  f.op.forward();
  // Backward goes by the flag as it is now, not as it was during forward.
  f.training = false;
  f.out.grad = random_matrix(3, 2, 8);
  f.op.backward();
  EXPECT_EQ(values_of(f.x.grad), std::vector<float>(6, 0.0f));
  EXPECT_EQ(values_of(f.scale.grad), std::vector<float>(2, 0.0f));
}

TEST(BatchNorm1dOp, SingleRowBatchGivesShiftAndShrinksRunningVariance) {
  Fixture f(matrix_of(1, 2, {4, -6}), 0.1f, 1e-5f);
  f.shift.data = matrix_of(1, 2, {0.25f, -3});
  f.op.forward();
  // With one row the mean is the row itself, so the deviations are 0 and only the shift is left.
  EXPECT_EQ(values_of(f.out.data), (std::vector<float>{0.25f, -3}));
  // The unbiased factor n / (n - 1) would divide by zero here; the row counts as variance 0
  // instead, giving 0.9 * 1 + 0.1 * 0.
  EXPECT_EQ(values_of(f.running_var), (std::vector<float>{0.9f, 0.9f}));
  expect_near_values(f.running_mean, {0.4f, -0.6f});
}

TEST(BatchNorm1dOp, EveryTrainingForwardMovesTheRunningStatistics) {
  Fixture f(matrix_of(2, 1, {1, 3}), 0.5f, 0.0f);
  f.op.forward();
  f.op.forward();
  // mean 2: 0 -> 1 -> 1.5; unbiased variance 2: 1 -> 1.5 -> 1.75.
  EXPECT_EQ(values_of(f.running_mean), (std::vector<float>{1.5f}));
  EXPECT_EQ(values_of(f.running_var), (std::vector<float>{1.75f}));
}

TEST(BatchNorm1dOp, EmptyTrainingBatchLeavesRunningStatisticsAlone) {
  // A mean over no rows would be 0 / 0, and one NaN would stay in the running statistics for good.
  Fixture f(Matrix(0, 2), 0.1f, 1e-5f);
  f.op.forward();
  EXPECT_TRUE(f.out.data.has_shape(0, 2));
  EXPECT_EQ(values_of(f.running_mean), (std::vector<float>{0, 0}));
  EXPECT_EQ(values_of(f.running_var), (std::vector<float>{1, 1}));
  f.op.backward();
  EXPECT_EQ(values_of(f.scale.grad), (std::vector<float>{0, 0}));
  EXPECT_EQ(values_of(f.shift.grad), (std::vector<float>{0, 0}));
}

TEST(BatchNorm1dOp, OutputShapeRule) {
  Fixture f(matrix_of(2, 2, {1, 2, 3, 4}), 0.1f, 1e-5f);
  f.out.data = Matrix::zeros(2, 2);
  f.out.grad = matrix_of(2, 2, {5, 6, 7, 8});
  f.op.forward();
  EXPECT_EQ(values_of(f.out.grad), (std::vector<float>{5, 6, 7, 8}));
  f.x.data = matrix_of(3, 2, {1, 2, 3, 4, 5, 7});
  // Assigning data does not resize the gradient, so the test does it to keep the two in step.
  f.x.grad = Matrix::zeros(3, 2);
  f.op.forward();
  ASSERT_TRUE(f.out.grad.has_shape(3, 2));
  EXPECT_EQ(values_of(f.out.grad), std::vector<float>(6, 0.0f));
}

TEST(BatchNorm1dOp, RefusesOperandsThatDisagreeWithTheFeatureCount) {
  Fixture f(matrix_of(2, 2, {1, 2, 3, 4}), 0.1f, 1e-5f);
  f.x.data = Matrix::zeros(2, 3);
  EXPECT_THROW(f.op.forward(), std::invalid_argument);
  // Each operand is mended before the next is broken, so every refusal has a single cause.
  f.x.data = Matrix::zeros(2, 2);
  f.running_var = Matrix::zeros(1, 1);
  EXPECT_THROW(f.op.forward(), std::invalid_argument);
  f.running_var = Matrix::zeros(1, 2);
  // Holds the right number of values, but as a column instead of a row.
  f.shift.data = Matrix::zeros(2, 1);
  EXPECT_THROW(f.op.forward(), std::invalid_argument);
  EXPECT_EQ(values_of(f.running_mean), (std::vector<float>{0, 0})) << "a refused call changes nothing";
}

TEST(BatchNorm1dOp, TrainingBackwardNeedsATrainingForwardOfTheSameShape) {
  Fixture f(matrix_of(2, 2, {1, 2, 3, 4}), 0.1f, 1e-5f);
  f.training = false;
  // An evaluation forward computes no batch statistics, so a training backward after it has
  // nothing to work from.
  f.op.forward();
  f.training = true;
  f.out.grad = Matrix::zeros(2, 2);
  EXPECT_THROW(f.op.backward(), std::invalid_argument);
  // This forward makes backward valid for 2 rows; growing x to 3 rows afterwards must make it
  // invalid again.
  f.op.forward();
  f.x.data = Matrix::zeros(3, 2);
  f.x.grad = Matrix::zeros(3, 2);
  EXPECT_THROW(f.op.backward(), std::invalid_argument);
}
