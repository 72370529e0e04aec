/*
 * Checks dropout by rebuilding the expected mask from a second std::mt19937 started in the same
 * state as the shared generator, then comparing masks, outputs, gradients and finally the
 * generator's position. The order matters: the shared generator is seeded before a training
 * forward, and the reference must make the same number of draws in the same order. The op holds a
 * pointer to the training flag, so a test changes mode by assigning the local bool between calls.
 * Evaluation has to leave the mask and the generator untouched, which several tests confirm after
 * switching modes.
 */
#include "autograd/ops/DropoutOp.h"

#include "autograd/ElementBlocks.h"
#include "autograd/Random.h"
#include "EngineThreadsSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <stdexcept>
#include <tuple>

using namespace varnik::autograd;
using namespace varnik::testing;
using ops::DropoutOp;

namespace {

// The mask a training-mode forward must draw from an engine in `reference`'s
// state: two outputs per element, u = (x1 + x2 * 2^32) * 2^-64 against keep = 1 - p.
std::vector<float> expected_mask(std::mt19937& reference, int64_t count, float p) {
  // Computed in float and widened only for the comparison, so the threshold is the rounded float
  // value. For p = 0.25 keep is 0.75 and a kept element gets 1 / 0.75, about 1.3333.
  const float keep = 1.0f - p;
  std::vector<float> mask;
  for (int64_t k = 0; k < count; ++k) {
    // The two draws are separate statements because their order is part of the result: the first
    // output supplies the low 32 bits and the second the high 32 bits.
    const double x1 = reference();
    const double x2 = reference();
    const double u = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
    mask.push_back(u < double{keep} ? 1.0f / keep : 0.0f);
  }
  return mask;
}

// The shared generator is at `reference`'s position when their next outputs agree.
void expect_same_position(std::mt19937& reference) {
  // Comparing draws from both engines, so a passing call leaves each four outputs further on. Any
  // mask check that relies on the reference's position has to come before it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shared_generator()(), reference());
}

}  // namespace

TEST(DropoutOp, TrainingMaskFollowsTheGeneratorExactly) {
  set_seed(1234);
  std::mt19937 reference(1234);
  bool training = true;
  Tensor x(random_matrix(3, 4, 5, 0.5f, 2.0f), true);
  Tensor out(Matrix(), true);
  DropoutOp op(&x, &out, &training, 0.5f);
  op.forward();

  const std::vector<float> mask = expected_mask(reference, 12, 0.5f);
  EXPECT_EQ(values_of(op.mask()), mask);
  int dropped = 0;
  for (int64_t k = 0; k < 12; ++k) {
    // With p = 0.5 a kept element is scaled by 1 / 0.5 = 2, which is exact in float, so equality
    // needs no tolerance.
    EXPECT_EQ(out.data.data()[k], mask[k] == 0.0f ? 0.0f : 2.0f * x.data.data()[k]);
    dropped += mask[k] == 0.0f;
  }
  // Guards the checks above against a mask that is all zeros or all twos, which would not show
  // that elements are chosen one by one.
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, 12);
  // 3 x 4 elements advance the generator by exactly 24 outputs.
  expect_same_position(reference);
}

TEST(DropoutOp, EveryTrainingForwardDrawsAFreshMaskAndSameSeedRepeatsIt) {
  bool training = true;
  Tensor x(Matrix::zeros(4, 8), false);
  x.data.map().setConstant(1.0f);
  Tensor out(Matrix(), false);
  DropoutOp op(&x, &out, &training, 0.5f);
  set_seed(99);
  op.forward();
  const std::vector<float> first = values_of(op.mask());
  op.forward();
  std::mt19937 reference(99);
  // The returned mask is thrown away; the call moves the reference past the 32 * 2 = 64 outputs
  // the first forward used, so the next call predicts the second mask.
  expected_mask(reference, 32, 0.5f);
  EXPECT_EQ(values_of(op.mask()), expected_mask(reference, 32, 0.5f));
  EXPECT_NE(values_of(op.mask()), first);
  set_seed(99);
  op.forward();
  EXPECT_EQ(values_of(op.mask()), first);
}

// The tuple holds p and the factor that both the output and the gradient must show for it.
class DropoutExtremes : public ::testing::TestWithParam<std::tuple<float, float>> {};

// p = 0 keeps everything with factor exactly 1, p = 1 drops everything; both
// still consume two outputs per element.
TEST_P(DropoutExtremes, DrawTwoOutputsPerElementWhateverP) {
  const auto [p, factor] = GetParam();
  set_seed(7);
  bool training = true;
  Tensor x(matrix_of(2, 3, {1, -2, 3, -4, 5, -6}), true);
  Tensor out(Matrix(), true);
  DropoutOp op(&x, &out, &training, p);
  op.forward();
  // For factor 0 a negative input gives -0 here, which compares equal to the 0 expected of a
  // dropped element.
  for (int64_t k = 0; k < 6; ++k) EXPECT_EQ(out.data.data()[k], x.data.data()[k] * factor);
  std::mt19937 reference(7);
  reference.discard(12);
  expect_same_position(reference);
  // A gradient of ones makes the input gradient equal to the mask factor itself.
  out.grad = matrix_of(2, 3, {1, 1, 1, 1, 1, 1});
  op.backward();
  EXPECT_EQ(values_of(x.grad), std::vector<float>(6, factor));
}

INSTANTIATE_TEST_SUITE_P(KeepAllOrNothing, DropoutExtremes,
                         ::testing::Values(std::make_tuple(0.0f, 1.0f), std::make_tuple(1.0f, 0.0f)));

TEST(DropoutOp, EvaluationCopiesAndLeavesGeneratorAndMaskAlone) {
  bool training = true;
  Tensor x(matrix_of(1, 4, {1, 2, 3, 4}), true);
  Tensor out(Matrix(), true);
  DropoutOp op(&x, &out, &training, 0.5f);
  set_seed(3);
  op.forward();
  const std::vector<float> mask = values_of(op.mask());
  std::mt19937 reference(3);
  // The training forward above drew two outputs for each of 4 elements. Evaluation must add
  // nothing to these 8.
  reference.discard(8);

  training = false;
  // The new 2 x 3 shape no longer fits the 1 x 4 mask kept from training, so evaluation must work
  // without consulting it. The gradient is resized by hand to match the new data.
  x.data = matrix_of(2, 3, {1, 2, 3, 4, 5, 6});
  x.grad = Matrix::zeros(2, 3);
  op.forward();
  EXPECT_EQ(values_of(out.data), values_of(x.data));
  EXPECT_EQ(values_of(op.mask()), mask);
  out.grad = matrix_of(2, 3, {1, 2, 3, 4, 5, 6});
  op.backward();
  // The second call shows that evaluation adds to the gradient instead of overwriting it: the
  // third element goes 0, 3, 6.
  op.backward();
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{2, 4, 6, 8, 10, 12}));
  expect_same_position(reference);
}

TEST(DropoutOp, TrainingBackwardAccumulatesThroughTheMask) {
  set_seed(21);
  bool training = true;
  Tensor x(random_matrix(3, 5, 8), true);
  Tensor out(Matrix(), true);
  DropoutOp op(&x, &out, &training, 0.3f);
  op.forward();
  const Matrix seed = random_matrix(3, 5, 9);
  out.grad = seed;
  op.backward();
  for (int64_t k = 0; k < 15; ++k) EXPECT_EQ(x.grad.data()[k], seed.data()[k] * op.mask().data()[k]);
  // With the mask held fixed (same seed before every forward) the op is linear.
  expect_gradient_matches(x.data, x.grad, {0, 4, 7, 14}, out, seed, [&] {
    // Without reseeding, each forward would draw another mask and the difference quotient would
    // compare two different functions.
    set_seed(21);
    op.forward();
  });
  // The last reseeded forward left the same mask in place and the output's shape never changed, so
  // its gradient is still the seed. This call therefore adds the same amounts a second time.
  op.backward();
  for (int64_t k = 0; k < 15; ++k) EXPECT_EQ(x.grad.data()[k], 2 * (seed.data()[k] * op.mask().data()[k]));
}

TEST(DropoutOp, SwitchingToEvaluationBeforeBackwardPassesGradientUnscaled) {
  set_seed(5);
  bool training = true;
  Tensor x(matrix_of(1, 6, {1, 2, 3, 4, 5, 6}), true);
  Tensor out(Matrix(), true);
  DropoutOp op(&x, &out, &training, 0.5f);
  op.forward();
  // Backward goes by the flag's value at the time it is called, not by the mode of the preceding
  // forward, so the mask just drawn is ignored and the gradient passes with factor 1.
  training = false;
  out.grad = matrix_of(1, 6, {1, 2, 3, 4, 5, 6});
  op.backward();
  EXPECT_EQ(values_of(x.grad), values_of(out.grad));
}

TEST(DropoutOp, OutputShapeRule) {
  bool training = false;
  Tensor x(matrix_of(1, 2, {1, 2}), true);
  Tensor out(Matrix::zeros(1, 2), true);
  out.grad = matrix_of(1, 2, {3, 4});
  DropoutOp op(&x, &out, &training, 0.5f);
  op.forward();
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{3, 4}));
  // Going from 1 x 2 to 2 x 2 forces the output to be reshaped, which must replace the old
  // gradient 3, 4 with zeros of the new shape.
  x.data = matrix_of(2, 2, {1, 2, 3, 4});
  training = true;
  op.forward();
  ASSERT_TRUE(out.grad.has_shape(2, 2));
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_TRUE(op.mask().has_shape(2, 2));
}

TEST(DropoutOp, TrainingBackwardWithoutAMaskForThisShapeIsRefused) {
  bool training = false;
  Tensor x(matrix_of(1, 2, {1, 2}), true);
  Tensor out(Matrix(), true);
  DropoutOp op(&x, &out, &training, 0.5f);
  op.forward();
  training = true;
  // Given the right shape so that the absent mask is the one thing left to refuse: the forward ran
  // in evaluation mode and drew none.
  out.grad = Matrix::zeros(1, 2);
  EXPECT_THROW(op.backward(), std::invalid_argument);
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0, 0}));
}

// Inputs long enough to be cut into blocks on the engine threads (an odd length
// among them, and one just too short): the mask follows the generator as on one
// thread, and both modes give the definition's values forward and backward.
TEST(DropoutOp, InputsCutIntoBlocksFollowTheDefinitionAtEveryThreadCount) {
  const int64_t min_block = kMinLightBlock;
  for (const int64_t count : {2 * min_block - 1, 3 * min_block + 7}) {
    for (const int threads : {1, 2, 3}) {
      const std::string where = std::to_string(count) + " elements, " + std::to_string(threads) + " threads";
      set_seed(77);
      std::mt19937 reference(77);
      const std::vector<float> mask = expected_mask(reference, count, 0.25f);
      bool training = true;
      Tensor x(random_matrix(1, count, 13), true);
      x.grad = Matrix::zeros(1, count);
      Tensor out(Matrix(), true);
      DropoutOp op(&x, &out, &training, 0.25f);
      const Matrix seed = random_matrix(1, count, 14);
      std::vector<float> trained, trained_grad;
      with_engine_threads(threads, [&] {
        op.forward();
        out.grad = seed;
        op.backward();
        // Training results are copied out here because the evaluation pass below overwrites the
        // output and reuses the input gradient.
        trained_grad = values_of(x.grad);
        trained = values_of(out.data);
        training = false;
        // Backward accumulates, so the training gradient must be cleared first. The output's
        // gradient still holds the seed, since the next forward keeps the shape.
        x.grad.set_zero();
        op.forward();
        op.backward();
      });
      // Read after the evaluation pass, so it also shows that evaluation left the training mask
      // alone.
      ASSERT_EQ(values_of(op.mask()), mask) << where;
      expect_same_position(reference);
      for (int64_t k = 0; k < count; ++k) {
        ASSERT_EQ(trained[k], x.data.data()[k] * mask[k]) << where << ", element " << k;
        // Written as the accumulation onto a zero gradient. Since the addend is 0, a fused and a
        // separate multiply and add round to the same value.
        ASSERT_EQ(trained_grad[k], std::fmaf(seed.data()[k], mask[k], 0.0f)) << where << ", element " << k;
      }
      EXPECT_EQ(values_of(out.data), values_of(x.data)) << where;
      EXPECT_EQ(values_of(x.grad), values_of(seed)) << where;
    }
  }
}
