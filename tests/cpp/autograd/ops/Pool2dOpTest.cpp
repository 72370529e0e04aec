#include "autograd/ops/AvgPool2dOp.h"
#include "autograd/ops/MaxPool2dOp.h"

#include "autograd/EngineThreads.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

using namespace varnik::testing;
using varnik::autograd::engine_threads;
using varnik::autograd::set_engine_threads;
using varnik::autograd::ops::AvgPool2dOp;
using varnik::autograd::ops::Conv2dGeometry;
using varnik::autograd::ops::MaxPool2dOp;

namespace {

struct PoolCase {
  const char* name;
  int samples;
  int channels;
  int in_h;
  int in_w;
  int kernel_size;
  int stride;
  int pad;
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

Conv2dGeometry geometry_of(const PoolCase& c) {
  return {c.channels, c.channels, c.in_h, c.in_w, c.kernel_size, c.stride, c.pad};
}

// Values with many ties, both zeros, infinities and NaNs of distinct payloads, so
// that the chosen element of a window is visible in the output's bits.
Matrix tie_heavy_images(int64_t rows, int64_t cols, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> kind(0, 11);
  const float inf = std::numeric_limits<float>::infinity();
  const float choices[] = {-2.0f, -1.0f, 0.0f, -0.0f, 1.0f, 2.0f, 3.0f, -inf, inf};
  Matrix m(rows, cols);
  for (int64_t k = 0; k < m.size(); ++k) {
    const int draw = kind(engine);
    m.data()[k] = draw == 0 ? std::bit_cast<float>(0x7fc00000u + static_cast<uint32_t>(k % 4096))
                            : choices[draw % 9];
  }
  return m;
}

// The direct definition: the first NaN of a window if it holds one, otherwise the
// first element equal to the window's largest value, in row-major order.
int64_t chosen_position(const float* plane, const Conv2dGeometry& g, int64_t oy, int64_t ox) {
  const auto rows = g.window_rows(oy);
  const auto cols = g.window_cols(ox);
  float largest = -std::numeric_limits<float>::infinity();
  for (int64_t y = rows.begin; y < rows.end; ++y) {
    for (int64_t x = cols.begin; x < cols.end; ++x) {
      const float v = plane[y * g.in_w + x];
      if (std::isnan(v)) return y * g.in_w + x;
      largest = std::max(largest, v);
    }
  }
  for (int64_t y = rows.begin; y < rows.end; ++y) {
    for (int64_t x = cols.begin; x < cols.end; ++x) {
      if (plane[y * g.in_w + x] == largest) return y * g.in_w + x;
    }
  }
  ADD_FAILURE() << "no element equals the window's largest value";
  return 0;
}

std::vector<uint32_t> bits_of(const Matrix& m) {
  std::vector<uint32_t> bits(static_cast<std::size_t>(m.size()));
  for (int64_t k = 0; k < m.size(); ++k) bits[static_cast<std::size_t>(k)] = std::bit_cast<uint32_t>(m.data()[k]);
  return bits;
}

// The expected output and input gradient of one op on a batch, from the input,
// the input's starting gradient and the output gradient.
struct Expected {
  Matrix out;
  Matrix grad;
};

// Runs Pool on one thread and on two and compares the bits of its output and of
// its input gradient (accumulated onto a random start) with `expected`.
template <class Pool>
void expect_pool_matches(const PoolCase& c, const Matrix& images,
                         Expected (*direct)(const Conv2dGeometry&, const Matrix&, const Matrix&, const Matrix&)) {
  const Conv2dGeometry g = geometry_of(c);
  const Matrix start_grad = random_matrix(c.samples, g.input_size(), 8);
  const Matrix out_grad = random_matrix(c.samples, g.output_size(), 9);
  const Expected expected = direct(g, images, start_grad, out_grad);
  const int saved = engine_threads();
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    set_engine_threads(threads);
    Tensor input(images, true);
    input.grad = start_grad;
    Tensor out(Matrix(), true);
    Pool op(&input, &out, g);
    op.forward();
    EXPECT_EQ(bits_of(out.data), bits_of(expected.out));
    out.grad = out_grad;
    op.backward();
    EXPECT_EQ(bits_of(input.grad), bits_of(expected.grad));
  }
  set_engine_threads(saved);
}

// Calls visit(plane, q, rows, cols) for output value q of every window of the batch.
template <class Visit>
void for_each_output(const Conv2dGeometry& g, int64_t samples, Visit&& visit) {
  for (int64_t p = 0; p < samples * g.in_channels; ++p) {
    for (int64_t oy = 0; oy < g.out_h(); ++oy) {
      for (int64_t ox = 0; ox < g.out_w(); ++ox) {
        visit(p, (p * g.out_h() + oy) * g.out_w() + ox, oy, ox);
      }
    }
  }
}

Expected direct_max(const Conv2dGeometry& g, const Matrix& images, const Matrix& start_grad, const Matrix& out_grad) {
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  Expected e{Matrix(images.rows(), g.output_size()), start_grad};
  for_each_output(g, images.rows(), [&](int64_t p, int64_t q, int64_t oy, int64_t ox) {
    const float* plane = images.data() + p * plane_size;
    const int64_t at = chosen_position(plane, g, oy, ox);
    e.out.data()[q] = plane[at];
    e.grad.data()[p * plane_size + at] += out_grad.data()[q];
  });
  return e;
}

// The window's sum from 0 in row-major order over its image positions, divided by
// k * k; backward adds out.grad / (k * k) to each of them.
Expected direct_avg(const Conv2dGeometry& g, const Matrix& images, const Matrix& start_grad, const Matrix& out_grad) {
  const int64_t plane_size = int64_t{g.in_h} * g.in_w;
  const auto area = static_cast<float>(g.kernel_size * g.kernel_size);
  Expected e{Matrix(images.rows(), g.output_size()), start_grad};
  for_each_output(g, images.rows(), [&](int64_t p, int64_t q, int64_t oy, int64_t ox) {
    const auto rows = g.window_rows(oy);
    const auto cols = g.window_cols(ox);
    float sum = 0.0f;
    for (int64_t y = rows.begin; y < rows.end; ++y) {
      for (int64_t x = cols.begin; x < cols.end; ++x) sum += images.data()[p * plane_size + y * g.in_w + x];
    }
    e.out.data()[q] = sum / area;
    for (int64_t y = rows.begin; y < rows.end; ++y) {
      float* row = e.grad.data() + p * plane_size + y * g.in_w;
      for (int64_t x = cols.begin; x < cols.end; ++x) row[x] += out_grad.data()[q] / area;
    }
  });
  return e;
}

class Pool2dOpCases : public ::testing::TestWithParam<PoolCase> {};

// Both ops against their direct definitions: the 2 x 2 stride 2 windows and every
// other geometry, on one thread and on two.
TEST_P(Pool2dOpCases, MaxMatchesTheDirectDefinitionOnOneAndTwoThreads) {
  const PoolCase c = GetParam();
  expect_pool_matches<MaxPool2dOp>(c, tie_heavy_images(c.samples, geometry_of(c).input_size(), 7), direct_max);
}

// Spread values, whose sums round differently in another order.
TEST_P(Pool2dOpCases, AvgMatchesTheDirectDefinitionOnOneAndTwoThreads) {
  const PoolCase c = GetParam();
  expect_pool_matches<AvgPool2dOp>(c, random_matrix(c.samples, geometry_of(c).input_size(), 7), direct_avg);
}

// Odd sizes leave the last row and column to no window; in the narrow case every
// window covers a padding column; the large cases hold enough values to be shared
// between two threads.
INSTANTIATE_TEST_SUITE_P(
    Geometries, Pool2dOpCases,
    ::testing::Values(PoolCase{"Even2x2", 3, 2, 6, 8, 2, 2, 0}, PoolCase{"Odd2x2", 2, 3, 7, 5, 2, 2, 0},
                      PoolCase{"SmallestImage2x2", 1, 1, 2, 2, 2, 2, 0},
                      PoolCase{"OneOutputRow2x2", 1, 2, 3, 9, 2, 2, 0},
                      PoolCase{"Large2x2", 13, 15, 28, 28, 2, 2, 0}, PoolCase{"LargeOdd2x2", 13, 15, 27, 29, 2, 2, 0},
                      PoolCase{"Padded2x2", 2, 2, 5, 6, 2, 2, 1}, PoolCase{"Overlapping2x2", 2, 2, 5, 5, 2, 1, 0},
                      PoolCase{"Padded3x3Stride2", 2, 3, 7, 6, 3, 2, 1},
                      PoolCase{"Padded3x3Stride1", 1, 2, 6, 5, 3, 1, 1}, PoolCase{"Disjoint3x3", 2, 1, 10, 9, 3, 3, 0},
                      PoolCase{"Padded4x4Stride3", 1, 1, 9, 7, 4, 3, 2},
                      PoolCase{"NarrowerThanPadded3x3", 2, 1, 5, 2, 3, 1, 1},
                      PoolCase{"Large3x3Stride2", 13, 15, 28, 28, 3, 2, 1}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

}  // namespace
