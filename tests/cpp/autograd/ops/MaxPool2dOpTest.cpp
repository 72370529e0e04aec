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

class MaxPool2dOpCases : public ::testing::TestWithParam<PoolCase> {};

// Output bits and input gradients against the direct definition, on one thread
// and on two: the 2 x 2 stride 2 windows and every other geometry.
TEST_P(MaxPool2dOpCases, MatchesTheDirectDefinitionOnOneAndTwoThreads) {
  const PoolCase c = GetParam();
  const Conv2dGeometry g = geometry_of(c);
  const int64_t plane_size = int64_t{c.in_h} * c.in_w;
  const int64_t planes = int64_t{c.samples} * c.channels;
  const Matrix images = tie_heavy_images(c.samples, g.input_size(), 7);
  const Matrix start_grad = random_matrix(c.samples, g.input_size(), 8);
  const Matrix out_grad = random_matrix(c.samples, g.output_size(), 9);

  Matrix expected_out(c.samples, g.output_size());
  Matrix expected_grad = start_grad;
  for (int64_t p = 0; p < planes; ++p) {
    const float* plane = images.data() + p * plane_size;
    for (int64_t oy = 0; oy < g.out_h(); ++oy) {
      for (int64_t ox = 0; ox < g.out_w(); ++ox) {
        const int64_t q = (p * g.out_h() + oy) * g.out_w() + ox;
        const int64_t at = chosen_position(plane, g, oy, ox);
        expected_out.data()[q] = plane[at];
        expected_grad.data()[p * plane_size + at] += out_grad.data()[q];
      }
    }
  }

  const int saved = engine_threads();
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    set_engine_threads(threads);
    Tensor input(images, true);
    input.grad = start_grad;
    Tensor out(Matrix(), true);
    MaxPool2dOp op(&input, &out, g);
    op.forward();
    EXPECT_EQ(bits_of(out.data), bits_of(expected_out));
    out.grad = out_grad;
    op.backward();
    EXPECT_EQ(bits_of(input.grad), bits_of(expected_grad));
  }
  set_engine_threads(saved);
}

// Odd sizes leave the last row and column to no window; the large cases hold
// enough values to be shared between two threads.
INSTANTIATE_TEST_SUITE_P(
    Geometries, MaxPool2dOpCases,
    ::testing::Values(PoolCase{"Even2x2", 3, 2, 6, 8, 2, 2, 0}, PoolCase{"Odd2x2", 2, 3, 7, 5, 2, 2, 0},
                      PoolCase{"SmallestImage2x2", 1, 1, 2, 2, 2, 2, 0},
                      PoolCase{"OneOutputRow2x2", 1, 2, 3, 9, 2, 2, 0},
                      PoolCase{"Large2x2", 13, 15, 28, 28, 2, 2, 0}, PoolCase{"LargeOdd2x2", 13, 15, 27, 29, 2, 2, 0},
                      PoolCase{"Padded2x2", 2, 2, 5, 6, 2, 2, 1}, PoolCase{"Overlapping2x2", 2, 2, 5, 5, 2, 1, 0},
                      PoolCase{"Padded3x3Stride2", 2, 3, 7, 6, 3, 2, 1},
                      PoolCase{"Padded3x3Stride1", 1, 2, 6, 5, 3, 1, 1}, PoolCase{"Disjoint3x3", 2, 1, 10, 9, 3, 3, 0},
                      PoolCase{"Padded4x4Stride3", 1, 1, 9, 7, 4, 3, 2},
                      PoolCase{"Large3x3Stride2", 13, 15, 28, 28, 3, 2, 1}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

}  // namespace
