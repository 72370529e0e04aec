#include "autograd/ops/Conv2dOp.h"

#include "autograd/EngineThreads.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

using namespace varnik::autograd;
using namespace varnik::testing;
using ops::Conv2dOp;

namespace {

using Geometry = ops::Conv2dGeometry;

// A convolution's operands and an op over them.
struct Conv {
  // The op receives the addresses of this object's own tensors, so a Conv must stay where it was
  // built. The factories below return a freshly constructed Conv directly, which C++17 builds in
  // the caller's variable without a move.
  Conv(const Geometry& g, Matrix input, Matrix weight, Matrix bias)
      : x(std::move(input), true),
        w(std::move(weight), true),
        b(std::move(bias), true),
        out(Matrix(), true),
        op(&x, &w, &b, &out, g) {}

  // Members are initialised in declaration order, so the four tensors must stay above op: they
  // exist before it takes their addresses and are destroyed after it.
  Tensor x;
  Tensor w;
  Tensor b;
  // Starts empty; the first forward gives it its shape, samples by out_channels * out_h * out_w.
  Tensor out;
  Conv2dOp op;
};

// One seed fixes the three operands (seed for x, seed + 1 for w, seed + 2 for b), so two calls
// with the same arguments give identical convolutions. Tests draw their output gradient from a
// further seed.
Conv random_conv(const Geometry& g, int samples, uint32_t seed) {
  return Conv(g, random_matrix(samples, g.in_channels * g.in_h * g.in_w, seed),
              random_matrix(g.out_channels, g.in_channels * g.kernel_size * g.kernel_size, seed + 1),
              random_matrix(1, g.out_channels, seed + 2));
}

// Direct definition of the cross-correlation, one output value at a time.
Matrix direct_convolution(const Geometry& g, const Matrix& x, const Matrix& w, const Matrix& b) {
  // Layouts used by both references: a row of x or out is one sample, stored channel by channel
  // and row by row within a channel; a row of w is one output channel's kernel, ordered by input
  // channel, kernel row, kernel column.
  const int k = g.kernel_size;
  const int positions = g.out_h() * g.out_w();
  Matrix out = Matrix::zeros(x.rows(), g.out_channels * positions);
  for (int64_t n = 0; n < x.rows(); ++n) {
    for (int o = 0; o < g.out_channels; ++o) {
      for (int oy = 0; oy < g.out_h(); ++oy) {
        for (int ox = 0; ox < g.out_w(); ++ox) {
          // Accumulates in double and narrows once at the end, so the reference carries far less
          // rounding than a float sum would.
          double sum = b(0, o);
          for (int c = 0; c < g.in_channels; ++c) {
            for (int ky = 0; ky < k; ++ky) {
              for (int kx = 0; kx < k; ++kx) {
                // Maps a kernel cell to image coordinates, which may fall in the border. With
                // stride 2 and pad 1, output row 0 and kernel row 0 give y = -1, while output row
                // 1 and kernel row 0 give y = 1.
                const int y = oy * g.stride + ky - g.pad;
                const int xx = ox * g.stride + kx - g.pad;
                // Skipping a cell outside the image has the same effect as reading a zero there,
                // so the padding needs no copy of the image.
                if (y < 0 || y >= g.in_h || xx < 0 || xx >= g.in_w) continue;
                // For a 3 x 3 kernel, input channel 1, kernel row 2 and kernel column 0 give
                // weight column (1 * 3 + 2) * 3 + 0 = 15.
                sum += double{w(o, (c * k + ky) * k + kx)} * x(n, (c * g.in_h + y) * g.in_w + xx);
              }
            }
          }
          out(n, o * positions + oy * g.out_w() + ox) = static_cast<float>(sum);
        }
      }
    }
  }
  return out;
}

// Direct definition of the input gradient: each output gradient times the weight
// that joined it to each input value.
Matrix direct_input_gradient(const Geometry& g, const Matrix& dy, const Matrix& w) {
  const int k = g.kernel_size;
  const int positions = g.out_h() * g.out_w();
  // Must start at zero, since several output positions add into the same input value wherever
  // their windows overlap.
  Matrix dx = Matrix::zeros(dy.rows(), g.in_channels * g.in_h * g.in_w);
  for (int64_t n = 0; n < dy.rows(); ++n) {
    for (int o = 0; o < g.out_channels; ++o) {
      for (int q = 0; q < positions; ++q) {
        for (int c = 0; c < g.in_channels; ++c) {
          for (int ky = 0; ky < k; ++ky) {
            for (int kx = 0; kx < k; ++kx) {
              // Splits the flat position q into its output row and column before applying the
              // stride: with out_w = 3, q = 5 is row 1, column 2. The division has to come before
              // the multiplication by the stride.
              const int y = q / g.out_w() * g.stride + ky - g.pad;
              const int xx = q % g.out_w() * g.stride + kx - g.pad;
              if (y < 0 || y >= g.in_h || xx < 0 || xx >= g.in_w) continue;
              // Adds in float, in an order the op need not share. Exact comparison is therefore
              // sound just for operands such as those of whole_numbers, whose sums do not round.
              dx(n, (c * g.in_h + y) * g.in_w + xx) += dy(n, o * positions + q) * w(o, (c * k + ky) * k + kx);
            }
          }
        }
      }
    }
  }
  return dx;
}

// Small whole numbers from -2 to 2: their products and sums stay exact in float.
Matrix whole_numbers(int64_t rows, int64_t cols, int64_t seed) {
  // For a seed of 0 or more the remainder lies in 0..4, so the values lie in -2..2. Seed 1 starts
  // -1, 1, -2, 0, 2 and then repeats, because 7 and 5 share no factor.
  Matrix m(rows, cols);
  for (int64_t k = 0; k < m.size(); ++k) m.data()[k] = static_cast<float>((k * 7 + seed) % 5 - 2);
  return m;
}

// A failed shape assertion returns from this helper alone, before the loop could index past the
// smaller matrix; the calling test carries on.
void expect_all_near(const Matrix& actual, const Matrix& expected, float tolerance) {
  ASSERT_TRUE(actual.same_shape(expected));
  for (int64_t k = 0; k < actual.size(); ++k) EXPECT_NEAR(actual.data()[k], expected.data()[k], tolerance) << k;
}

// One channel in and out, a 3 x 3 image, a 2 x 2 kernel, stride 1 and no padding: (3 - 2) / 1 + 1
// = 2 positions each way, so four outputs.
const Geometry kSmall{1, 1, 3, 3, 2, 1, 0};

// The kernel {1, 0, 0, 1} adds the upper-left and lower-right values of each window, and the bias
// adds 0.5. The first window holds 1, 2, 4, 5 and gives 1 + 5 + 0.5 = 6.5.
Conv small_example() {
  return Conv(kSmall, matrix_of(1, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}), matrix_of(1, 4, {1, 0, 0, 1}),
              matrix_of(1, 1, {0.5f}));
}

}  // namespace

// With output gradients of 1, a weight's gradient is the sum of the pixels it met: the first
// weight met 1, 2, 4 and 5, giving 12. A pixel's gradient is the sum of the weights that met it:
// the centre lies under a 1 in the first and last windows, giving 2, while the top-right corner
// meets just a 0. The bias feeds four outputs, hence 4.
TEST(Conv2dOp, TwoByTwoKernelOnThreeByThreeImage) {
  Conv c = small_example();
  c.op.forward();
  EXPECT_EQ(values_of(c.out.data), (std::vector<float>{6.5f, 8.5f, 12.5f, 14.5f}));
  c.out.grad = matrix_of(1, 4, {1, 1, 1, 1});
  c.op.backward();
  EXPECT_EQ(values_of(c.w.grad), (std::vector<float>{12, 16, 24, 28}));
  EXPECT_EQ(values_of(c.b.grad), (std::vector<float>{4}));
  EXPECT_EQ(values_of(c.x.grad), (std::vector<float>{1, 1, 0, 1, 2, 1, 0, 1, 1}));
}

// Every gradient accumulates, the input's included: a second backward doubles
// all three, and a contribution already in the input gradient is kept.
TEST(Conv2dOp, BackwardAddsIntoEveryGradient) {
  Conv c = small_example();
  c.op.forward();
  c.out.grad = matrix_of(1, 4, {1, 1, 1, 1});
  // A non-zero start tells adding from overwriting: after two backwards the centre must be 10 + 2
  // * 2 = 14, and the corners that meet a zero weight stay at 10.
  c.x.grad.map().setConstant(10.0f);
  c.op.backward();
  c.op.backward();
  EXPECT_EQ(values_of(c.w.grad), (std::vector<float>{24, 32, 48, 56}));
  EXPECT_EQ(values_of(c.b.grad), (std::vector<float>{8}));
  EXPECT_EQ(values_of(c.x.grad), (std::vector<float>{12, 12, 10, 12, 14, 12, 10, 12, 12}));
}

// With whole numbers every sum is exact, so the input gradient equals the direct
// definition bit for bit, whatever order the op adds in; a gradient already there
// is kept. Strides 2 and 3, with and without padding, on odd and even sizes.
TEST(Conv2dOp, InputGradientEqualsTheDirectDefinitionExactly) {
  // Some sizes do not divide evenly by the stride: width 8 with kernel 5, stride 2 and pad 2 gives
  // (8 + 4 - 5) / 2 + 1 = 4 columns, the division rounding down.
  for (const Geometry& g : {Geometry{3, 2, 9, 8, 5, 2, 2}, Geometry{2, 3, 8, 7, 3, 3, 0}, Geometry{1, 2, 6, 6, 2, 2, 1},
                            Geometry{2, 2, 7, 9, 3, 1, 1}}) {
    Conv c(g, whole_numbers(3, g.in_channels * g.in_h * g.in_w, 1),
           whole_numbers(g.out_channels, g.in_channels * g.kernel_size * g.kernel_size, 2),
           whole_numbers(1, g.out_channels, 3));
    c.op.forward();
    c.out.grad = whole_numbers(c.out.data.rows(), c.out.data.cols(), 4);
    c.x.grad.map().setConstant(10.0f);
    c.op.backward();
    Matrix expected = direct_input_gradient(g, c.out.grad, c.w.data);
    // The reference starts from zero, so the earlier gradient is added here; adding 10 to small
    // whole numbers is exact too.
    expected.map().array() += 10.0f;
    EXPECT_EQ(values_of(c.x.grad), values_of(expected)) << "stride " << g.stride << ", pad " << g.pad;
  }
}

// With pad 1 the 3 x 3 kernel is centred on each pixel in turn. At the second output it has moved
// one column right, so the image meets the weights 4, 5, 7 and 8: 4*1 + 5*2 + 7*3 + 8*4 = 67.
TEST(Conv2dOp, PaddingReadsZeros) {
  const Geometry g{1, 1, 2, 2, 3, 1, 1};
  Conv c(g, matrix_of(1, 4, {1, 2, 3, 4}), matrix_of(1, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}), matrix_of(1, 1, {0}));
  c.op.forward();
  // out(0,0) = 5*1 + 6*2 + 8*3 + 9*4; the other positions shift the kernel over the image.
  EXPECT_EQ(values_of(c.out.data), (std::vector<float>{77, 67, 47, 37}));
  // A patch matrix has a row per kernel cell and a column per output position, here 9 by 4. Entry
  // (0, 0) is the kernel's upper-left cell at the first position, which reads image coordinate
  // (-1, -1).
  ASSERT_TRUE(c.op.patches()[0].has_shape(9, 4));
  EXPECT_EQ(c.op.patches()[0](0, 0), 0.0f) << "kernel corner over the padding";
}

// A 2-wide kernel moved by 3 covers 0, 1 and then 3, 4, leaving rows and columns 2 and 5 out. The
// windows do not overlap and the weights are 1, so a covered pixel gets gradient 1 and the rest
// must get exactly 0.
TEST(Conv2dOp, StrideSkipsRowsAndColumnsThatNoPatchCovers) {
  const Geometry g{1, 1, 6, 6, 2, 3, 0};
  Conv c(g, random_matrix(1, 36, 1), matrix_of(1, 4, {1, 1, 1, 1}), matrix_of(1, 1, {0}));
  c.op.forward();
  ASSERT_TRUE(c.out.data.has_shape(1, 4));
  c.out.grad = matrix_of(1, 4, {1, 1, 1, 1});
  c.op.backward();
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool uncovered = y == 2 || y == 5 || x == 2 || x == 5;
      EXPECT_EQ(c.x.grad(0, y * 6 + x), uncovered ? 0.0f : 1.0f) << y << "," << x;
    }
  }
}

class Conv2dOpGeometry : public ::testing::TestWithParam<Geometry> {};

// Several channels, samples and threads; sizes on both sides of the product
// threshold (coefficient loops and BLAS). Backward multiplies chunks of samples
// side by side: whole batches for the small images, chunks of three with a
// shorter last one for the 10 x 10 outputs.
TEST_P(Conv2dOpGeometry, ForwardMatchesDirectDefinition) {
  const Geometry g = GetParam();
  Conv c = random_conv(g, 7, 10);
  c.op.forward();
  expect_all_near(c.out.data, direct_convolution(g, c.x.data, c.w.data, c.b.data), 1e-5f);
}

// Setting out.grad to seed makes backward() compute the gradient of sum(out * seed), the same
// scalar the helper differences. The output is linear in each operand taken alone, so the
// difference quotient has no truncation error and the tolerance covers rounding.
TEST_P(Conv2dOpGeometry, GradientMatchesCentralDifference) {
  const Geometry g = GetParam();
  Conv c = random_conv(g, 3, 20);
  c.op.forward();
  const Matrix seed = random_matrix(c.out.data.rows(), c.out.data.cols(), 23);
  c.out.grad = seed;
  c.op.backward();
  // Runs forward() alone, so the gradients under test stay as the single backward() left them. The
  // helper restores each entry and reruns this, so the three checks start from the same operands.
  const auto rerun = [&] { c.op.forward(); };
  const int64_t last_x = c.x.data.size() - 1;
  const int64_t last_w = c.w.data.size() - 1;
  expect_gradient_matches(c.x.data, c.x.grad, {0, last_x / 2, last_x}, c.out, seed, rerun);
  expect_gradient_matches(c.w.data, c.w.grad, {0, last_w / 3, last_w}, c.out, seed, rerun);
  // With one output channel both listed entries are 0, and the same bias is simply checked twice.
  expect_gradient_matches(c.b.data, c.b.grad, {0, g.out_channels - 1}, c.out, seed, rerun);
}

// Samples must not influence one another: outputs and input gradients match row by row, while the
// weight gradient of the batch is the sum of those of its samples.
TEST_P(Conv2dOpGeometry, BatchEqualsSamplesOneByOne) {
  const Geometry g = GetParam();
  Conv batch = random_conv(g, 5, 30);
  batch.op.forward();
  batch.out.grad = random_matrix(batch.out.data.rows(), batch.out.data.cols(), 31);
  batch.op.backward();
  Matrix weight_grad = Matrix::zeros(batch.w.data.rows(), batch.w.data.cols());
  for (int64_t n = 0; n < 5; ++n) {
    Conv single(g, Matrix(1, batch.x.data.cols()), batch.w.data, batch.b.data);
    single.x.data.map() = batch.x.data.map().row(n);
    single.op.forward();
    for (int64_t j = 0; j < single.out.data.cols(); ++j) {
      EXPECT_NEAR(single.out.data(0, j), batch.out.data(n, j), 1e-5f);
    }
    // Assigning through map() writes into existing storage, so this relies on the forward having
    // sized the output gradient to one row.
    single.out.grad.map() = batch.out.grad.map().row(n);
    single.op.backward();
    for (int64_t j = 0; j < single.x.grad.cols(); ++j) EXPECT_NEAR(single.x.grad(0, j), batch.x.grad(n, j), 1e-5f);
    weight_grad.map() += single.w.grad.map();
  }
  expect_all_near(batch.w.grad, weight_grad, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Conv2dOpGeometry,
                         ::testing::Values(Geometry{1, 1, 3, 3, 2, 1, 0}, Geometry{2, 3, 5, 4, 3, 2, 1},
                                           Geometry{3, 4, 6, 6, 3, 1, 1}, Geometry{2, 2, 7, 5, 2, 3, 2},
                                           Geometry{3, 4, 11, 10, 5, 2, 2}, Geometry{2, 3, 10, 10, 3, 1, 1},
                                           Geometry{2, 3, 21, 19, 3, 2, 1}));

TEST(Conv2dOp, InputWithoutGradientIsNotTouched) {
  Conv c = small_example();
  c.x.requires_grad = false;
  // With an empty gradient, a backward that ignored the flag would have to write to or allocate
  // it; the size check catches the latter. The weight and bias gradients must equal those of the
  // basic example.
  c.x.grad = Matrix();
  c.op.forward();
  c.out.grad = matrix_of(1, 4, {1, 1, 1, 1});
  c.op.backward();
  EXPECT_EQ(c.x.grad.size(), 0);
  EXPECT_EQ(values_of(c.w.grad), (std::vector<float>{12, 16, 24, 28}));
  EXPECT_EQ(values_of(c.b.grad), (std::vector<float>{4}));
}

// A forward whose output shape is unchanged leaves the output gradient alone. Going from one
// sample to three changes the shape to 3 x 4, and the gradient is then replaced by twelve zeros.
TEST(Conv2dOp, OutputShapeRule) {
  Conv c = small_example();
  c.out.data = Matrix::zeros(1, 4);
  c.out.grad = matrix_of(1, 4, {1, 2, 3, 4});
  c.op.forward();
  EXPECT_EQ(values_of(c.out.grad), (std::vector<float>{1, 2, 3, 4}));
  c.x.data = random_matrix(3, 9, 4);
  c.x.grad = Matrix::zeros(3, 9);
  c.op.forward();
  ASSERT_TRUE(c.out.grad.has_shape(3, 4));
  EXPECT_EQ(values_of(c.out.grad), std::vector<float>(12, 0.0f));
}

TEST(Conv2dOp, ReplayWithTheSameShapesKeepsItsStorage) {
  Conv c = random_conv(Geometry{2, 3, 5, 4, 3, 2, 1}, 4, 40);
  c.op.forward();
  c.out.grad = random_matrix(4, c.out.data.cols(), 41);
  c.op.backward();
  std::vector<const float*> patches;
  for (const Matrix& m : c.op.patches()) patches.push_back(m.data());
  const float* out = c.out.data.data();
  // The addresses were noted after one full round, so storage reallocated to another address in
  // this second round would show up as a different pointer.
  c.op.forward();
  c.op.backward();
  ASSERT_EQ(c.op.patches().size(), patches.size());
  for (std::size_t n = 0; n < patches.size(); ++n) EXPECT_EQ(c.op.patches()[n].data(), patches[n]);
  EXPECT_EQ(c.out.data.data(), out);
}

// The op keeps its scratch (patches, the zero-bordered image copy) between
// calls: batches of other sizes and values give what a fresh op gives, bit for
// bit, padding included.
TEST(Conv2dOp, ReusedScratchGivesTheResultsOfAFreshOp) {
  const Geometry g{3, 4, 6, 5, 3, 2, 2};
  Conv reused = random_conv(g, 5, 80);
  // The batch shrinks from 5 to 3, grows to 9 and returns to 5, so stale rows from a larger batch
  // or stale values from an earlier one would change a result.
  for (const auto& [samples, seed] : {std::pair{5, 81}, std::pair{3, 82}, std::pair{9, 83}, std::pair{5, 84}}) {
    reused.x.data = random_matrix(samples, reused.x.data.cols(), seed);
    reused.x.grad = Matrix::zeros(samples, reused.x.data.cols());
    reused.op.forward();
    Conv fresh(g, reused.x.data, reused.w.data, reused.b.data);
    fresh.op.forward();
    EXPECT_EQ(values_of(reused.out.data), values_of(fresh.out.data)) << samples << " samples";
    reused.out.grad = random_matrix(samples, reused.out.data.cols(), seed + 10);
    fresh.out.grad = reused.out.grad;
    // Gradients accumulate over the rounds, whereas the fresh op starts from zero, so the reused
    // weight gradient must be cleared before the two can be compared.
    reused.w.grad.set_zero();
    reused.op.backward();
    fresh.op.backward();
    EXPECT_EQ(values_of(reused.w.grad), values_of(fresh.w.grad)) << samples << " samples";
    EXPECT_EQ(values_of(reused.x.grad), values_of(fresh.x.grad)) << samples << " samples";
  }
}

// An output without a gradient (inference): the same values, and a backward is
// refused.
TEST(Conv2dOp, InferenceForwardGivesTheSameValuesAndNoBackward) {
  const Geometry g{3, 4, 6, 6, 3, 1, 1};
  Conv training = random_conv(g, 5, 50);
  Conv inference = random_conv(g, 5, 50);
  inference.out.requires_grad = false;
  training.op.forward();
  inference.op.forward();
  EXPECT_EQ(values_of(inference.out.data), values_of(training.out.data));
  // Gives the output gradient a fitting shape, so that a wrong shape cannot be the reason for the
  // refusal that follows.
  inference.out.grad = Matrix::zeros(5, inference.out.data.cols());
  EXPECT_THROW(inference.op.backward(), std::invalid_argument);
  EXPECT_EQ(values_of(inference.w.grad), std::vector<float>(inference.w.grad.size(), 0.0f));
}

// Each operand is repaired before the next is broken, so each exception has one cause. The 2 x 2
// weight holds the same four values as the valid 1 x 4, which shows that the shape counts and not
// just the size.
TEST(Conv2dOp, RefusesOperandsThatDoNotMatchTheGeometry) {
  Conv c = small_example();
  c.x.data = Matrix::zeros(1, 8);
  EXPECT_THROW(c.op.forward(), std::invalid_argument);
  c.x.data = Matrix::zeros(1, 9);
  c.w.data = Matrix::zeros(2, 2);
  EXPECT_THROW(c.op.forward(), std::invalid_argument);
  c.w.data = Matrix::zeros(1, 4);
  c.b.data = Matrix::zeros(1, 2);
  EXPECT_THROW(c.op.forward(), std::invalid_argument);
}

// The tensors are changed to a consistent batch of two, so they agree with each other and disagree
// just with the one-sample forward. The refusal must come before anything is added to the weight
// gradient.
TEST(Conv2dOp, BackwardRefusesABatchOtherThanTheLastForwards) {
  Conv c = small_example();
  c.op.forward();
  c.x.data = random_matrix(2, 9, 5);
  c.x.grad = Matrix::zeros(2, 9);
  c.out.data = Matrix::zeros(2, 4);
  c.out.grad = Matrix::zeros(2, 4);
  EXPECT_THROW(c.op.backward(), std::invalid_argument);
  EXPECT_EQ(values_of(c.w.grad), std::vector<float>(4, 0.0f));
}

TEST(Conv2dOp, GeometryWithoutOutputOrOutOfRangeIsRefused) {
  // Fields are in_channels, out_channels, in_h, in_w, kernel_size, stride, pad. The last case
  // gives 1 + 2 * 2000000000 = 4000000001 positions each way, beyond a 32-bit int, so the message
  // is right only if sizes are computed in a wider type.
  const struct {
    Geometry g;
    const char* message;
  } cases[] = {
      {{1, 1, 3, 3, 2, 0, 0}, "Conv2dOp: stride must be at least 1, got 0"},
      {{0, 1, 3, 3, 2, 1, 0}, "Conv2dOp: in_channels must be at least 1, got 0"},
      {{1, -2, 3, 3, 2, 1, 0}, "Conv2dOp: out_channels must be at least 1, got -2"},
      {{1, 1, 0, 3, 1, 1, 0}, "Conv2dOp: in_h must be at least 1, got 0"},
      {{1, 1, 3, 3, 0, 1, 0}, "Conv2dOp: kernel_size must be at least 1, got 0"},
      {{1, 1, 3, 3, 2, 1, -1}, "Conv2dOp: pad must be at least 0, got -1"},
      {{1, 1, 3, 4, 5, 1, 0}, "Conv2dOp: kernel_size 5 does not fit the padded 3 x 4 image, so there is no output"},
      {{4, 1, 40000, 40000, 1, 1, 0},
       "Conv2dOp: the input row in_channels * in_h * in_w = 4 * 40000 * 40000 exceeds the supported 2147483647 "
       "values"},
      {{1, 1, 1, 1, 1, 1, 2000000000},
       "Conv2dOp: the output row out_channels * out_h * out_w = 1 * 4000000001 * 4000000001 exceeds the "
       "supported 2147483647 values"},
  };
  // One tensor can stand for the four operands because the constructor is expected to refuse the
  // geometry.
  Tensor dummy;
  for (const auto& [g, message] : cases) {
    try {
      Conv2dOp op(&dummy, &dummy, &dummy, &dummy, g);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::invalid_argument& e) {
      // The full text is compared, so a change of wording in the op has to be repeated in the
      // table. An exception of another type is not caught here and fails the test.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// The patch matrix of a 1 x 1 image padded to 8193 x 8193 with a 4097 x 4097
// kernel has 4097^2 rows and 4097^2 positions (about a petabyte) and cannot be
// allocated; the failure surfaces as std::bad_alloc on the calling thread.
TEST(Conv2dOp, UnallocatablePatchesRaiseBadAlloc) {
  const Geometry g{1, 1, 1, 1, 4097, 1, 4096};
  Conv c(g, matrix_of(1, 1, {1}), Matrix::zeros(1, 4097 * 4097), matrix_of(1, 1, {0}));
  EXPECT_THROW(c.op.forward(), std::bad_alloc);
  // The failed forward leaves nothing for a backward to read.
  c.out.grad = Matrix::zeros(1, c.out.data.cols());
  // The output gradient has the output's own shape, so the refusal has to come from the failed
  // forward.
  EXPECT_THROW(c.op.backward(), std::invalid_argument);
  EXPECT_EQ(values_of(c.w.grad), std::vector<float>(c.w.grad.size(), 0.0f));
}

namespace {

// The engine's thread count for the duration of a test.
class EngineThreadsSetting {
 public:
  // The old count is read in the initialiser, before the body changes it. The destructor puts it
  // back even when a failed assertion leaves the test early.
  explicit EngineThreadsSetting(int count) : before_(engine_threads()) { set_engine_threads(count); }
  ~EngineThreadsSetting() { set_engine_threads(before_); }

 private:
  int before_;
};

// Weight and bias gradients of a backward over samples [first, last) of `batch`,
// from zero.
std::pair<Matrix, Matrix> block_gradients(const Geometry& g, const Conv& batch, int64_t first, int64_t last) {
  // Builds a separate convolution with its own copies of the weights and of the chosen rows, so
  // the batch is not altered and the gradients start from zero.
  Conv part(g, Matrix(last - first, batch.x.data.cols()), batch.w.data, batch.b.data);
  part.x.data.map() = batch.x.data.map().middleRows(first, last - first);
  part.op.forward();
  part.out.grad = Matrix(last - first, batch.out.grad.cols());
  part.out.grad.map() = batch.out.grad.map().middleRows(first, last - first);
  part.op.backward();
  return {part.w.grad, part.b.grad};
}

}  // namespace

// With two threads the batch is cut in two halves whose partial sums are added in
// order, whichever threads ran them (a busy machine runs both on one): the
// gradients are exactly start + first half + second half.
TEST(Conv2dOp, TwoThreadGradientsAreTheHalvesAddedInOrder) {
  EngineThreadsSetting two(2);
  const Geometry g{4, 8, 16, 16, 3, 1, 1};  // enough work for two threads
  // An odd batch makes the cut visible: 33 samples split into 17 and 16.
  Conv batch = random_conv(g, 33, 60);
  batch.w.grad = random_matrix(8, 36, 61);
  // Copied before the backward adds to it. A non-zero start matters because float addition is not
  // associative: (start + first) + second can differ in the last bits from start + (first +
  // second).
  const Matrix start = batch.w.grad;
  batch.op.forward();
  batch.out.grad = random_matrix(33, batch.out.data.cols(), 62);
  batch.op.backward();
  const auto [w_first, b_first] = block_gradients(g, batch, 0, 17);
  const auto [w_second, b_second] = block_gradients(g, batch, 17, 33);
  Matrix expected = start;
  expected.map() += w_first.map();
  expected.map() += w_second.map();
  EXPECT_EQ(values_of(batch.w.grad), values_of(expected));
  Matrix expected_bias = Matrix::zeros(1, 8);
  expected_bias.map() += b_first.map();
  expected_bias.map() += b_second.map();
  EXPECT_EQ(values_of(batch.b.grad), values_of(expected_bias));
}

// A batch too small to pay for a second thread runs on one: the same gradients,
// bit for bit, as with one thread.
TEST(Conv2dOp, SmallWorkGivesTheOneThreadResultWhateverTheSetting) {
  const Geometry g{1, 16, 8, 8, 3, 1, 1};
  std::vector<std::vector<float>> results;
  for (int threads : {1, 2}) {
    // Scoped to one pass of the loop, so the previous count is back before the next pass sets its
    // own. The seeds are the same in both passes, leaving the thread count as the one difference.
    EngineThreadsSetting setting(threads);
    Conv c = random_conv(g, 64, 70);
    c.op.forward();
    c.out.grad = random_matrix(64, c.out.data.cols(), 71);
    c.op.backward();
    results.push_back(values_of(c.w.grad));
  }
  EXPECT_EQ(results[0], results[1]);
}
