#include "autograd/ops/BatchNorm1dOp.h"
#include "autograd/ops/BatchNorm2dOp.h"
#include "autograd/ops/GlobalAvgPool2dOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace varnik::autograd;
using namespace varnik::testing;
using ops::BatchNorm1dOp;
using ops::BatchNorm2dOp;
using ops::GlobalAvgPool2dOp;

namespace {

// The operands a layer over C channels would own, scale and shift not trivial.
template <typename Op>
struct Fixture {
  Fixture(Matrix input, int64_t channels)
      : x(std::move(input), true),
        scale(random_matrix(1, channels, 7, 0.5f, 1.5f), true),
        shift(random_matrix(1, channels, 8), true),
        out(Matrix(), true),
        running_mean(Matrix::zeros(1, channels)),
        running_var(Matrix::zeros(1, channels)),
        op(&x, &scale, &shift, &out, &running_mean, &running_var, &training, 0.1f, 1e-5f) {
    running_var.map().setConstant(1.0f);
  }

  Tensor x;
  Tensor scale;
  Tensor shift;
  Tensor out;
  Matrix running_mean;
  Matrix running_var;
  bool training = true;
  Op op;
};

// Row n, channel c, position p of N x (C * P) channel-major rows, as row n * P + p
// and column c of the (N * P) x C matrix whose columns BatchNorm1dOp normalises.
Matrix positions_as_rows(const Matrix& m, int64_t channels) {
  const int64_t p = m.cols() / channels;
  Matrix r(m.rows() * p, channels);
  for (int64_t n = 0; n < m.rows(); ++n) {
    for (int64_t c = 0; c < channels; ++c) {
      for (int64_t i = 0; i < p; ++i) r(n * p + i, c) = m(n, c * p + i);
    }
  }
  return r;
}

void expect_near(const Matrix& actual, const Matrix& expected, float tolerance) {
  ASSERT_TRUE(actual.same_shape(expected));
  for (int64_t k = 0; k < actual.size(); ++k) {
    EXPECT_NEAR(actual.data()[k], expected.data()[k], tolerance) << "entry " << k;
  }
}

}  // namespace

// Per channel over N * P values is BatchNorm1dOp over the positions laid out as
// rows, in both modes: values, running statistics, and every gradient. The mean
// of 3 keeps the one-pass variance honest.
TEST(BatchNorm2dOp, EqualsBatchNorm1dOverPositionsAsRows) {
  const int64_t n = 3, channels = 2, p = 5;
  Matrix x = random_matrix(n, channels * p, 1);
  x.map().array() += 3.0f;
  const Matrix dy = random_matrix(n, channels * p, 2);
  Fixture<BatchNorm2dOp> two(x, channels);
  Fixture<BatchNorm1dOp> one(positions_as_rows(x, channels), channels);
  for (bool training : {true, false}) {
    two.training = one.training = training;
    two.op.forward();
    one.op.forward();
    expect_near(positions_as_rows(two.out.data, channels), one.out.data, 2e-5f);
    expect_near(two.running_mean, one.running_mean, 1e-6f);
    expect_near(two.running_var, one.running_var, 2e-5f);
    two.out.grad = dy;
    one.out.grad = positions_as_rows(dy, channels);
    two.op.backward();
    one.op.backward();
    expect_near(positions_as_rows(two.x.grad, channels), one.x.grad, 2e-5f);
    expect_near(two.scale.grad, one.scale.grad, 2e-5f);
    expect_near(two.shift.grad, one.shift.grad, 2e-5f);
  }
}

TEST(BatchNorm2dOp, BackwardAccumulatesAndEvaluationPassesNoGradient) {
  Fixture<BatchNorm2dOp> f(random_matrix(2, 6, 3), 3);
  f.op.forward();
  f.out.grad = random_matrix(2, 6, 4);
  f.op.backward();
  const std::vector<float> once = values_of(f.x.grad);
  f.op.backward();
  for (int k = 0; k < 12; ++k) EXPECT_FLOAT_EQ(f.x.grad.data()[k], 2 * once[k]);
  f.training = false;
  f.op.forward();
  f.op.backward();
  for (int k = 0; k < 12; ++k) EXPECT_FLOAT_EQ(f.x.grad.data()[k], 2 * once[k]);
}

TEST(BatchNorm2dOp, RefusesRowsThatAreNotWholeChannelsAndABackwardWithoutItsForward) {
  Fixture<BatchNorm2dOp> f(random_matrix(2, 7, 5), 3);
  EXPECT_THROW(
      {
        try {
          f.op.forward();
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(),
                       "BatchNorm2dOp: input has 7 columns, expected a positive multiple of the 3 channels "
                       "(channels * in_h * in_w)");
          throw;
        }
      },
      std::invalid_argument);
  f.x = Tensor(random_matrix(2, 6, 5), true);
  f.out = Tensor(Matrix::zeros(2, 6), true);
  EXPECT_THROW(f.op.backward(), std::invalid_argument);
}

TEST(GlobalAvgPool2dOp, AveragesEachChannelAndSpreadsItsGradient) {
  // Two channels of three positions per sample.
  Tensor x = tensor_of(2, 6, {1, 2, 3, 4, 4, 7, 0, 0, 3, -1, -2, -3});
  Tensor out(Matrix(), true);
  GlobalAvgPool2dOp op(&x, &out, 2);
  op.forward();
  expect_matrix_eq(out.data, matrix_of(2, 2, {2, 5, 1, -2}));
  out.grad = matrix_of(2, 2, {3, 6, -3, 0});
  op.backward();
  op.backward();
  expect_matrix_eq(x.grad, matrix_of(2, 6, {2, 2, 2, 4, 4, 4, -2, -2, -2, 0, 0, 0}));
  GlobalAvgPool2dOp five(&x, &out, 5);
  EXPECT_THROW(five.forward(), std::invalid_argument);
}
