/*
 * Holds the matrix product and its two gradients to hand-worked numbers, to a plain triple loop
 * and to central differences. Forward sizes out and its gradient, a test fills out.grad, and
 * backward adds out.grad times the transposed weight to input.grad and the transposed input times
 * out.grad to weight.grad. The remaining cases fix the edges: empty extents, an output whose shape
 * stays or changes, and shapes altered between the two calls, where backward must throw and leave
 * the gradients as they were.
 */
#include "autograd/ops/MatMulOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

using namespace varnik::testing;
using varnik::autograd::ops::MatMulOp;

namespace {

// Straightforward triple loop in double precision: the reference for every product.
Matrix reference_product(const Matrix& a, const Matrix& b) {
  Matrix c = Matrix::zeros(a.rows(), b.cols());
  for (int64_t i = 0; i < a.rows(); ++i) {
    for (int64_t j = 0; j < b.cols(); ++j) {
      double sum = 0.0;
      // Summing in double and rounding once keeps the reference's own error well under the 1e-5
      // tolerance used below.
      for (int64_t k = 0; k < a.cols(); ++k) sum += double(a(i, k)) * b(k, j);
      c(i, j) = static_cast<float>(sum);
    }
  }
  return c;
}

// Lets the same triple loop check both gradients, which are products with one factor transposed.
Matrix transposed(const Matrix& m) {
  Matrix t(m.cols(), m.rows());
  for (int64_t i = 0; i < m.rows(); ++i) {
    for (int64_t j = 0; j < m.cols(); ++j) t(j, i) = m(i, j);
  }
  return t;
}

void expect_near(const Matrix& actual, const Matrix& expected, float tolerance) {
  // The flat loop below needs equal shapes. ASSERT_TRUE returns from this helper only, so the
  // calling test goes on after a failure.
  ASSERT_TRUE(actual.same_shape(expected));
  for (int64_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual.data()[i], expected.data()[i], tolerance) << i;
}

}  // namespace

TEST(MatMulOp, WorkedExampleForwardBackwardAndAccumulation) {
  Tensor input = tensor_of(2, 2, {1, 2, 3, 4}, true);
  Tensor weight = tensor_of(2, 3, {1, 0, 2, 0, 1, 3}, true);
  Tensor out(Matrix(), true);
  MatMulOp op(&input, &weight, &out);
  op.forward();
  expect_matrix_eq(out.data, matrix_of(2, 3, {1, 2, 8, 3, 4, 18}));

  // Forward has already given out.grad its 2 x 3 shape; setOnes fills what is there and would do
  // nothing on an empty matrix.
  out.grad.map().setOnes();
  op.backward();
  // With ones in out.grad each input gradient is a row sum of weight: 1 + 0 + 2 = 3 and 0 + 1 + 3
  // = 4. Each weight gradient is a column sum of input: 1 + 3 = 4 and 2 + 4 = 6.
  expect_matrix_eq(input.grad, matrix_of(2, 2, {3, 4, 3, 4}));
  expect_matrix_eq(weight.grad, matrix_of(2, 3, {4, 4, 4, 6, 6, 6}));
  op.backward();
  expect_matrix_eq(input.grad, matrix_of(2, 2, {6, 8, 6, 8}));
  expect_matrix_eq(weight.grad, matrix_of(2, 3, {8, 8, 8, 12, 12, 12}));
}

TEST(MatMulOp, OperandWithoutGradientIsNeitherReadNorWritten) {
  Tensor input = tensor_of(2, 2, {1, 2, 3, 4}, true);
  Tensor weight = tensor_of(2, 3, {1, 0, 2, 0, 1, 3}, false);
  Tensor out(Matrix(), true);
  MatMulOp op(&input, &weight, &out);
  op.forward();
  out.grad.map().setOnes();
  op.backward();
  EXPECT_EQ(weight.grad.rows(), 0);
  EXPECT_EQ(weight.grad.cols(), 0);
  expect_matrix_eq(input.grad, matrix_of(2, 2, {3, 4, 3, 4}));
}

// Shapes on both sides of the coefficient-loop threshold (r + c + k < 20), plus
// the dot, matrix-vector and k = 1 cases that take other BLAS routes.
class MatMulOpShapes : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(MatMulOpShapes, ProductsMatchTripleLoopAndCentralDifferences) {
  const auto [n, k, m] = GetParam();
  // The seed comes from the shape, so a failing case repeats with the same numbers, for example
  // 40506 for 4 x 5 times 5 x 6.
  std::mt19937 generator(n * 10000 + k * 100 + m);
  Tensor input(random_matrix(n, k, generator), true);
  Tensor weight(random_matrix(k, m, generator), true);
  Tensor out(Matrix(), true);
  MatMulOp op(&input, &weight, &out);
  op.forward();
  expect_near(out.data, reference_product(input.data, weight.data), 1e-5f);

  const Matrix seed = random_matrix(n, m, generator);
  out.grad = seed;
  op.backward();
  expect_near(input.grad, reference_product(seed, transposed(weight.data)), 1e-5f);
  expect_near(weight.grad, reference_product(transposed(input.data), seed), 1e-5f);

  std::uniform_int_distribution<int> pick(0, 1 << 20);
  for (int trial = 0; trial < 3; ++trial) {
    const int64_t i = pick(generator) % n, j = pick(generator) % k;
    EXPECT_NEAR(input.grad(i, j), numeric_gradient(op, out, seed, input, i, j), 2e-3);
    const int64_t r = pick(generator) % k, c = pick(generator) % m;
    EXPECT_NEAR(weight.grad(r, c), numeric_gradient(op, out, seed, weight, r, c), 2e-3);
  }
}

// Tuples are n, k, m. 4 + 5 + 6 = 15 is under the threshold and 16 + 16 + 16 = 48 over it; 1, 7, 1
// is a dot product, 30, 1, 30 an outer product and 33, 20, 1 a matrix times a vector.
INSTANTIATE_TEST_SUITE_P(AcrossThreshold, MatMulOpShapes,
                         ::testing::Values(std::make_tuple(4, 5, 6), std::make_tuple(16, 16, 16),
                                           std::make_tuple(1, 7, 1), std::make_tuple(1, 30, 5),
                                           std::make_tuple(30, 1, 30), std::make_tuple(33, 20, 1)));

TEST(MatMulOp, EmptyInnerDimensionGivesZeros) {
  Tensor input(Matrix(3, 0), false);
  Tensor weight(Matrix(0, 4), false);
  Tensor out(Matrix(3, 4), false);
  // NaN equals nothing, so an entry that forward fails to write shows up in the comparison.
  out.data.map().setConstant(std::numeric_limits<float>::quiet_NaN());
  MatMulOp op(&input, &weight, &out);
  op.forward();
  expect_matrix_eq(out.data, Matrix::zeros(3, 4));
}

TEST(MatMulOp, EmptyBatchAddsNothingToWeightGradient) {
  Tensor input(Matrix(0, 2), true);
  Tensor weight = tensor_of(2, 3, {1, 2, 3, 4, 5, 6}, true);
  // The 7s tell adding nothing apart from overwriting with zeros: a 2 x 0 times 0 x 3 product is
  // all zeros.
  weight.grad.map().setConstant(7.0f);
  Tensor out(Matrix(), true);
  MatMulOp op(&input, &weight, &out);
  op.forward();
  EXPECT_TRUE(out.data.has_shape(0, 3));
  op.backward();
  expect_matrix_eq(weight.grad, matrix_of(2, 3, {7, 7, 7, 7, 7, 7}));
}

TEST(MatMulOp, OutputShapeRuleKeepsGradientUnlessTheShapeChanges) {
  std::mt19937 generator(3);
  Tensor input(random_matrix(32, 4, generator), false);
  Tensor weight(random_matrix(4, 3, generator), false);
  Tensor out(Matrix(32, 3), true);
  out.grad = Matrix(32, 3);
  out.grad.map().setConstant(5.0f);
  const float* value_storage = out.data.data();
  const float* grad_storage = out.grad.data();
  MatMulOp op(&input, &weight, &out);

  op.forward();
  EXPECT_EQ(out.data.data(), value_storage);
  EXPECT_EQ(out.grad.data(), grad_storage);
  EXPECT_EQ(out.grad.map().minCoeff(), 5.0f);

  input.data = random_matrix(8, 4, generator);
  op.forward();
  EXPECT_TRUE(out.data.has_shape(8, 3));
  expect_matrix_eq(out.grad, Matrix::zeros(8, 3));
}

// Python can reshape any tensor between forward and backward; the op must refuse
// instead of leaving a matrix's bounds, and must change no gradient when it does.
struct Mutation {
  // Becomes the suffix of the test's name, so it must be unique in the list and a valid part of an
  // identifier.
  const char* name;
  std::function<void(Tensor& input, Tensor& weight, Tensor& out)> apply;
};

class MatMulOpRefuses : public ::testing::TestWithParam<Mutation> {};

TEST_P(MatMulOpRefuses, BackwardAfterReshapeWithoutTouchingGradients) {
  Tensor input = tensor_of(2, 2, {1, 2, 3, 4}, true);
  Tensor weight = tensor_of(2, 3, {1, 0, 2, 0, 1, 3}, true);
  Tensor out(Matrix(), true);
  MatMulOp op(&input, &weight, &out);
  op.forward();
  out.grad.map().setOnes();
  GetParam().apply(input, weight, out);
  // Copied after the mutation, because some mutations replace a gradient themselves.
  const Matrix input_grad = input.grad;
  const Matrix weight_grad = weight.grad;
  EXPECT_THROW(op.backward(), std::invalid_argument);
  expect_matrix_eq(input.grad, input_grad);
  expect_matrix_eq(weight.grad, weight_grad);
}

INSTANTIATE_TEST_SUITE_P(
    Reshaped, MatMulOpRefuses,
    ::testing::Values(
        Mutation{"WeightRows", [](Tensor&, Tensor& w, Tensor&) { w.data = Matrix::zeros(3, 3); }},
        Mutation{"InputRows", [](Tensor& x, Tensor&, Tensor&) {
                   // data and grad agree with each other and still fit weight, so only out, with
                   // its two rows, disagrees.
                   x.data = Matrix::zeros(3, 2);
                   x.grad = Matrix::zeros(3, 2);
                 }},
        Mutation{"OutputGradMissing", [](Tensor&, Tensor&, Tensor& o) { o.grad = Matrix(); }},
        Mutation{"InputGradMissing", [](Tensor& x, Tensor&, Tensor&) { x.grad = Matrix(); }},
        Mutation{"WeightGradShape", [](Tensor&, Tensor& w, Tensor&) { w.grad = Matrix::zeros(3, 2); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MatMulOp, ForwardRefusesMismatchedInnerDimensionAndLeavesOutputAlone) {
  Tensor input = tensor_of(1, 3, {1, 2, 3}, false);
  Tensor weight = tensor_of(2, 2, {1, 0, 0, 1}, false);
  Tensor out = tensor_of(1, 2, {9, 9}, false);
  MatMulOp op(&input, &weight, &out);
  try {
    op.forward();
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    // The wanted row count comes from input's 3 columns, the column count from weight itself.
    EXPECT_STREQ(e.what(), "MatMulOp.forward: weight is 2 x 2, expected 3 x 2");
  }
  expect_matrix_eq(out.data, matrix_of(1, 2, {9, 9}));
}
