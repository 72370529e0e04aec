#include "autograd/ops/LayerNormOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using namespace varnik::testing;
using varnik::autograd::ops::LayerNormOp;

TEST(LayerNormOp, WorkedExampleNormalisesEachTokenOnItsOwn) {
  // Two tokens of width 2 in one row: [1, 3] has mean 2 and variance 1, [10, 10]
  // has variance 0; eps = 0 for the first would give exactly -1 and 1.
  Tensor x = tensor_of(1, 4, {1, 3, 10, 10});
  Tensor weight = tensor_of(1, 2, {2, 3});
  Tensor bias = tensor_of(1, 2, {0.5f, -1});
  Tensor out(Matrix(), true);
  LayerNormOp op(&x, &weight, &bias, &out, 0.0f);
  op.forward();
  // (x - mean) * rstd * weight + bias; the constant token's rstd is 1 / sqrt(0) = inf
  // times 0 = nan under eps 0, so the second token is checked with eps > 0 below.
  EXPECT_EQ(out.data(0, 0), -2.0f + 0.5f);
  EXPECT_EQ(out.data(0, 1), 3.0f - 1.0f);

  LayerNormOp with_eps(&x, &weight, &bias, &out, 1e-5f);
  with_eps.forward();
  EXPECT_EQ(out.data(0, 2), 0.5f);
  EXPECT_EQ(out.data(0, 3), -1.0f);
}

TEST(LayerNormOp, GradientsMatchCentralDifferencesAndAccumulate) {
  std::mt19937 generator(3);
  Tensor x(random_matrix(3, 12, generator), true);
  Tensor weight(random_matrix(1, 4, generator, 0.5f, 1.5f), true);
  Tensor bias(random_matrix(1, 4, generator), true);
  Tensor out(Matrix(), true);
  LayerNormOp op(&x, &weight, &bias, &out, 1e-5f);
  op.forward();
  const Matrix seed = random_matrix(3, 12, generator);
  out.grad = seed;
  op.backward();
  const auto run = [&] { op.forward(); };
  expect_gradient_matches(x.data, x.grad, {0, 5, 17, 35}, out, seed, run, 1e-2f, 5e-3);
  expect_gradient_matches(weight.data, weight.grad, {0, 1, 2, 3}, out, seed, run);
  expect_gradient_matches(bias.data, bias.grad, {0, 3}, out, seed, run);
  const Matrix once = weight.grad;
  op.backward();
  for (int64_t j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(weight.grad(0, j), 2 * once(0, j));
}

TEST(LayerNormOp, RefusesColumnsThatAreNotWholeTokens) {
  Tensor x(Matrix::zeros(2, 5), true);
  Tensor weight(Matrix::zeros(1, 2), true);
  Tensor bias(Matrix::zeros(1, 2), true);
  Tensor out(Matrix(), true);
  LayerNormOp op(&x, &weight, &bias, &out, 1e-5f);
  EXPECT_THROW(op.forward(), std::invalid_argument);
}
