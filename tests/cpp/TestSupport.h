#pragma once
// Helpers shared by the engine tests: matrices and tensors from literal values,
// seeded random matrices, exact comparison, the check of an analytic gradient
// against central differences of L = sum(out * seed), and scratch files.

#include "autograd/Matrix.h"
#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace varnik::testing {

using autograd::Matrix;
using autograd::Op;
using autograd::Tensor;

// A rows x cols matrix holding `values` in row-major order.
inline Matrix matrix_of(int64_t rows, int64_t cols, std::initializer_list<float> values) {
  Matrix m(rows, cols);
  int64_t k = 0;
  for (float v : values) m.data()[k++] = v;
  return m;
}

inline Tensor tensor_of(int64_t rows, int64_t cols, std::initializer_list<float> values, bool requires_grad = true) {
  return Tensor(matrix_of(rows, cols, values), requires_grad);
}

inline std::vector<float> values_of(const Matrix& m) { return std::vector<float>(m.data(), m.data() + m.size()); }

// Uniform values in [lo, hi) from a private engine, so tests do not disturb the
// shared generator. The engine overload continues one stream across matrices.
inline Matrix random_matrix(int64_t rows, int64_t cols, std::mt19937& engine, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  Matrix m(rows, cols);
  for (int64_t k = 0; k < m.size(); ++k) m.data()[k] = dist(engine);
  return m;
}

inline Matrix random_matrix(int64_t rows, int64_t cols, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 engine(seed);
  return random_matrix(rows, cols, engine, lo, hi);
}

inline void expect_matrix_eq(const Matrix& actual, const Matrix& expected) {
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  for (int64_t i = 0; i < actual.rows(); ++i) {
    for (int64_t j = 0; j < actual.cols(); ++j) {
      EXPECT_EQ(actual(i, j), expected(i, j)) << "at (" << i << ", " << j << ")";
    }
  }
}

inline double weighted_sum(const Matrix& out, const Matrix& seed) {
  double total = 0.0;
  for (int64_t k = 0; k < out.size(); ++k) total += double{out.data()[k]} * seed.data()[k];
  return total;
}

// (L(value[k] + h) - L(value[k] - h)) / 2h, where run_forward() recomputes out from
// the perturbed value; value[k] and out are restored afterwards. The step is the
// one float arithmetic actually took.
template <typename Forward>
double central_difference(Matrix& value, int64_t k, const Tensor& out, const Matrix& seed, Forward run_forward,
                          float h = 1e-2f) {
  const float original = value.data()[k];
  const float plus = original + h;
  const float minus = original - h;
  value.data()[k] = plus;
  run_forward();
  const double up = weighted_sum(out.data, seed);
  value.data()[k] = minus;
  run_forward();
  const double down = weighted_sum(out.data, seed);
  value.data()[k] = original;
  run_forward();
  return (up - down) / (double{plus} - double{minus});
}

// For each listed entry k of `value`, compares grad[k] (the analytic gradient of
// L, already computed by the caller) with its central difference.
template <typename Forward>
void expect_gradient_matches(Matrix& value, const Matrix& grad, std::initializer_list<int64_t> entries,
                             const Tensor& out, const Matrix& seed, Forward run_forward, float h = 1e-2f,
                             double tolerance = 2e-3) {
  for (int64_t k : entries) {
    const double numeric = central_difference(value, k, out, seed, run_forward, h);
    EXPECT_NEAR(grad.data()[k], numeric, tolerance * (1.0 + std::abs(numeric))) << "entry " << k;
  }
}

// The central difference of L with respect to t.data(i, j), recomputing out with
// the op's forward.
inline double numeric_gradient(Op& op, const Tensor& out, const Matrix& seed, Tensor& t, int64_t i, int64_t j,
                               float h = 1e-2f) {
  return central_difference(t.data, i * t.data.cols() + j, out, seed, [&] { op.forward(); }, h);
}

// A file name in the system's temporary folder, private to this process.
inline std::string scratch_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("ostrel_test_" + std::to_string(getpid()) + "_" + name)).string();
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

}  // namespace varnik::testing
