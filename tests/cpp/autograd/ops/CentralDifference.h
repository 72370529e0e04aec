#pragma once
// Test helpers for ops and layers: matrices from literals, and a check of an
// analytic gradient against central differences of L = sum(out * seed).

#include "autograd/Matrix.h"
#include "autograd/Tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace varnik::testing {

using autograd::Matrix;
using autograd::Tensor;

inline Matrix matrix_of(int64_t rows, int64_t cols, std::initializer_list<float> values) {
  Matrix m(rows, cols);
  int64_t k = 0;
  for (float v : values) m.data()[k++] = v;
  return m;
}

inline std::vector<float> values_of(const Matrix& m) { return std::vector<float>(m.data(), m.data() + m.size()); }

// Uniform values in [lo, hi) from a private engine, so tests do not disturb the
// shared generator.
inline Matrix random_matrix(int64_t rows, int64_t cols, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  Matrix m(rows, cols);
  for (int64_t k = 0; k < m.size(); ++k) m.data()[k] = dist(engine);
  return m;
}

inline double weighted_sum(const Matrix& out, const Matrix& seed) {
  double total = 0.0;
  for (int64_t k = 0; k < out.size(); ++k) total += double{out.data()[k]} * seed.data()[k];
  return total;
}

// For each listed entry k of `value`, compares grad[k] (the analytic gradient of
// L, already computed by the caller) with (L(value[k] + h) - L(value[k] - h)) / 2h,
// where run_forward() recomputes out from the perturbed value.
template <typename Forward>
void expect_gradient_matches(Matrix& value, const Matrix& grad, std::initializer_list<int64_t> entries,
                             const Tensor& out, const Matrix& seed, Forward run_forward, float h = 1e-2f,
                             double tolerance = 2e-3) {
  for (int64_t k : entries) {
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
    const double numeric = (up - down) / (double{plus} - double{minus});
    EXPECT_NEAR(grad.data()[k], numeric, tolerance * (1.0 + std::abs(numeric))) << "entry " << k;
  }
}

}  // namespace varnik::testing
