/*
 * Builds small matrices from literals or a random generator, compares them exactly, and estimates
 * a derivative by rerunning an op's forward with one entry moved up and down. The estimate is
 * comparable to a gradient from backward when out.grad holds the same seed.
 */
#pragma once
// Small helpers shared by the op tests.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>

namespace optest {

using varnik::autograd::Matrix;
using varnik::autograd::Op;
using varnik::autograd::Tensor;

inline Matrix matrix(std::initializer_list<std::initializer_list<float>> rows) {
  // The first row sets the width, so there must be at least one row and no row may be longer.
  const auto cols = static_cast<int64_t>(rows.begin()->size());
  Matrix m(static_cast<int64_t>(rows.size()), cols);
  int64_t i = 0;
  for (const auto& row : rows) {
    int64_t j = 0;
    for (float v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

inline Tensor tensor(std::initializer_list<std::initializer_list<float>> rows, bool requires_grad) {
  return Tensor(matrix(rows), requires_grad);
}

inline Matrix random_matrix(int64_t rows, int64_t cols, std::mt19937& generator) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Matrix m(rows, cols);
  for (int64_t i = 0; i < m.size(); ++i) m.data()[i] = uniform(generator);
  return m;
}

// The comparison is exact, and an entry that is NaN on both sides still fails.
inline void expect_matrix_eq(const Matrix& actual, const Matrix& expected) {
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  for (int64_t i = 0; i < actual.rows(); ++i) {
    for (int64_t j = 0; j < actual.cols(); ++j) {
      EXPECT_EQ(actual(i, j), expected(i, j)) << "at (" << i << ", " << j << ")";
    }
  }
}

// Central difference of L = sum(out .* seed) with respect to t.data(i, j); the
// op's forward recomputes out for each perturbation.
inline double numeric_gradient(Op& op, const Tensor& out, const Matrix& seed, Tensor& t, int64_t i, int64_t j,
                               float eps = 1e-2f) {
  auto loss = [&] {
    op.forward();
    double sum = 0.0;
    for (int64_t k = 0; k < seed.size(); ++k) sum += double(out.data.data()[k]) * seed.data()[k];
    return sum;
  };
  const float original = t.data(i, j);
  t.data(i, j) = original + eps;
  const double plus = loss();
  t.data(i, j) = original - eps;
  const double minus = loss();
  t.data(i, j) = original;
  // The two losses left out computed from a moved entry; this run brings it back in line with the
  // restored t.
  op.forward();
  return (plus - minus) / (2.0 * eps);
}

}  // namespace optest
