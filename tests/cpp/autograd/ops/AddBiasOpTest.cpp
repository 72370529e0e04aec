/*
 * Checks an op that adds a 1 x C bias to each row of an N x C input, and whose backward adds the
 * output gradient to the input's gradient and its column sums to the bias's. Tests that begin with
 * an empty output run forward before filling out.grad, because forward gives the output its shape.
 * Others pin down the in-place form, when an output gradient survives a forward, and that refused
 * shapes leave the operands unchanged.
 */
#include "autograd/ops/AddBiasOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using namespace varnik::testing;
using varnik::autograd::ops::AddBiasOp;

TEST(AddBiasOp, WorkedExampleForwardBackwardAndAccumulation) {
  Tensor input = tensor_of(2, 3, {1, 2, 3, 4, 5, 6}, true);
  Tensor bias = tensor_of(1, 3, {10, 20, 30}, true);
  Tensor out(Matrix(), true);
  AddBiasOp op(&input, &bias, &out);
  op.forward();
  expect_matrix_eq(out.data, matrix_of(2, 3, {11, 22, 33, 14, 25, 36}));

  out.grad = matrix_of(2, 3, {1, 2, 3, 4, 5, 6});
  op.backward();
  // Column sums of the output gradient: 1 + 4 = 5, 2 + 5 = 7, 3 + 6 = 9. The second backward adds
  // the same amounts again.
  expect_matrix_eq(bias.grad, matrix_of(1, 3, {5, 7, 9}));
  expect_matrix_eq(input.grad, matrix_of(2, 3, {1, 2, 3, 4, 5, 6}));
  op.backward();
  expect_matrix_eq(bias.grad, matrix_of(1, 3, {10, 14, 18}));
  expect_matrix_eq(input.grad, matrix_of(2, 3, {2, 4, 6, 8, 10, 12}));
}

// One tensor as input and output: the bias is added in place, and backward
// leaves the shared gradient as it is, adding only the column sums to the bias.
TEST(AddBiasOp, InPlaceAddsTheBiasAndPassesTheGradientThrough) {
  Tensor x = tensor_of(2, 3, {1, 2, 3, 4, 5, 6}, true);
  Tensor bias = tensor_of(1, 3, {10, 20, 30}, true);
  AddBiasOp op(&x, &bias, &x);
  op.forward();
  expect_matrix_eq(x.data, matrix_of(2, 3, {11, 22, 33, 14, 25, 36}));
  x.grad = matrix_of(2, 3, {1, 2, 3, 4, 5, 6});
  op.backward();
  // The second pass exposes a shared gradient that was added to itself: it would have doubled in
  // the first, bringing column 0 of the bias gradient to 5 + 10 = 15 instead of 10.
  op.backward();
  expect_matrix_eq(bias.grad, matrix_of(1, 3, {10, 14, 18}));
  expect_matrix_eq(x.grad, matrix_of(2, 3, {1, 2, 3, 4, 5, 6}));
}

TEST(AddBiasOp, GradientsMatchCentralDifferences) {
  std::mt19937 generator(11);
  Tensor input(random_matrix(5, 4, generator), true);
  Tensor bias(random_matrix(1, 4, generator), true);
  Tensor out(Matrix(), true);
  AddBiasOp op(&input, &bias, &out);
  op.forward();
  const Matrix seed = random_matrix(5, 4, generator);
  out.grad = seed;
  op.backward();
  for (int64_t j = 0; j < 4; ++j) {
    EXPECT_NEAR(bias.grad(0, j), numeric_gradient(op, out, seed, bias, 0, j), 1e-3);
    // Going down the diagonal pairs each of the four columns with a different row.
    EXPECT_NEAR(input.grad(j, j), numeric_gradient(op, out, seed, input, j, j), 1e-3);
  }
}

TEST(AddBiasOp, InputWithoutGradientIsLeftAlone) {
  Tensor input = tensor_of(1, 2, {1, 2}, false);
  Tensor bias = tensor_of(1, 2, {3, 4}, true);
  Tensor out(Matrix(), true);
  AddBiasOp op(&input, &bias, &out);
  op.forward();
  out.grad.map().setOnes();
  op.backward();
  // The input's gradient has no storage, so backward must neither write nor allocate it.
  EXPECT_EQ(input.grad.size(), 0);
  expect_matrix_eq(bias.grad, matrix_of(1, 2, {1, 1}));
}

TEST(AddBiasOp, EmptyBatchAddsNothingToBias) {
  Tensor input(Matrix(0, 3), true);
  Tensor bias = tensor_of(1, 3, {1, 2, 3}, true);
  // Starting from 4 tells adding an empty sum apart from overwriting the gradient with 0.
  bias.grad.map().setConstant(4.0f);
  Tensor out(Matrix(), true);
  AddBiasOp op(&input, &bias, &out);
  op.forward();
  EXPECT_TRUE(out.data.has_shape(0, 3));
  op.backward();
  expect_matrix_eq(bias.grad, matrix_of(1, 3, {4, 4, 4}));
}

TEST(AddBiasOp, OutputShapeRuleKeepsGradientUnlessTheShapeChanges) {
  Tensor input(Matrix::zeros(32, 2), false);
  Tensor bias = tensor_of(1, 2, {1, 2}, false);
  Tensor out(Matrix(32, 2), true);
  out.grad = Matrix(32, 2);
  out.grad.map().setConstant(5.0f);
  const float* grad_storage = out.grad.data();
  AddBiasOp op(&input, &bias, &out);
  op.forward();
  // The output already had the right shape, so the gradient keeps both its storage and its values.
  EXPECT_EQ(out.grad.data(), grad_storage);
  EXPECT_EQ(out.grad.map().minCoeff(), 5.0f);

  // Going from 32 rows to 8 changes the output's shape, so the old gradient is replaced by zeros
  // of the new one.
  input.data = Matrix::zeros(8, 2);
  op.forward();
  EXPECT_TRUE(out.data.has_shape(8, 2));
  expect_matrix_eq(out.grad, Matrix::zeros(8, 2));
}

TEST(AddBiasOp, RefusesBiasOfAnotherShape) {
  Tensor input = tensor_of(1, 3, {1, 2, 3}, true);
  Tensor out = tensor_of(1, 3, {0, 0, 0}, true);
  // One column too many, one row too many, and empty. Both directions must throw before they write
  // anything.
  for (Matrix wrong : {Matrix::zeros(1, 4), Matrix::zeros(2, 3), Matrix()}) {
    Tensor bias(wrong, true);
    AddBiasOp op(&input, &bias, &out);
    EXPECT_THROW(op.forward(), std::invalid_argument);
    EXPECT_THROW(op.backward(), std::invalid_argument);
    expect_matrix_eq(out.data, matrix_of(1, 3, {0, 0, 0}));
    EXPECT_EQ(input.grad.map().sum(), 0.0f);
  }
}

TEST(AddBiasOp, BackwardRefusesOutputGradientOfAnotherShape) {
  Tensor input = tensor_of(2, 2, {1, 2, 3, 4}, true);
  Tensor bias = tensor_of(1, 2, {1, 1}, true);
  Tensor out(Matrix(), true);
  AddBiasOp op(&input, &bias, &out);
  op.forward();
  // The column count still fits, so only the row count, 1 instead of 2, gives the mismatch away.
  out.grad = Matrix::zeros(1, 2);
  EXPECT_THROW(op.backward(), std::invalid_argument);
  EXPECT_EQ(bias.grad.map().sum(), 0.0f);
  EXPECT_EQ(input.grad.map().sum(), 0.0f);
}
