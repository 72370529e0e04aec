/*
 * Checks a convolution layer's filter initialisation, parameter lists, output size and refusals.
 * Images travel as flat rows, one per sample, with in_channels * in_h * in_w columns. Filters are
 * drawn from the shared generator at construction, so tests that compare values or draws seed it
 * before building a layer. A local engine with the same seed then shows what was drawn and how far
 * the generator moved.
 */
#include "layers/Conv2dLayer.h"

#include "TestSupport.h"
#include "autograd/ActiveTapeScope.h"
#include "autograd/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

using namespace varnik;
using namespace varnik::testing;
using autograd::ActiveTapeScope;
using autograd::Tape;
using layers::Conv2dLayer;

namespace {

// The initial filter values a layer with `count` weights and fan-in `fan_in` must
// draw from an engine in `engine`'s state: per weight a fresh pair mapped to
// [-1, 1], rejected outside the unit disc or at 0, first deviate kept.
std::vector<float> polar_weights(std::mt19937& engine, int count, int fan_in, int* rejected_pairs) {
  // For a fan-in of 18 this is sqrt(2 / 18) = 1/3.
  const float stddev = std::sqrt(2.0f / static_cast<float>(fan_in));
  std::vector<float> weights;
  while (static_cast<int>(weights.size()) < count) {
    // The engine yields 32-bit values, so dividing by 2^31 gives 0 to 2 and the subtraction -1 to
    // 1. Separate statements fix which draw becomes u1.
    const float u1 = static_cast<float>(engine()) / 2147483648.0f - 1.0f;
    const float u2 = static_cast<float>(engine()) / 2147483648.0f - 1.0f;
    const float s = u1 * u1 + u2 * u2;
    // s above 1 would put a negative number under the root, and s = 0 would divide by zero. A
    // rejected pair has still used two draws.
    if (s > 1.0f || s == 0.0f) {
      ++*rejected_pairs;
      continue;
    }
    weights.push_back(stddev * (u1 * std::sqrt((-2.0f * std::log(s)) / s)));
  }
  return weights;
}

}  // namespace

TEST(Conv2dLayer, InitialWeightsFollowThePolarMethodDrawForDraw) {
  autograd::set_seed(2024);
  Conv2dLayer layer(2, 4, 6, 6, 3, 1, 0);
  ASSERT_TRUE(layer.weight().data.has_shape(4, 18));
  std::mt19937 reference(2024);
  int rejected = 0;
  // Four filters of 2 channels * 3 * 3 = 18 weights make 72, and 18 is also the fan-in.
  EXPECT_EQ(values_of(layer.weight().data), polar_weights(reference, 72, 18, &rejected));
  EXPECT_GT(rejected, 0) << "the seed should exercise at least one rejected pair";
  EXPECT_EQ(autograd::shared_generator()(), reference()) << "generator left right after the last accepted pair";
  EXPECT_EQ(values_of(layer.bias().data), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_TRUE(layer.weight().requires_grad && layer.bias().requires_grad);
  EXPECT_FALSE(layer.weight().is_weight || layer.bias().is_weight);
}

TEST(Conv2dLayer, SameSeedRepeatsTheFiltersAndTheStreamContinues) {
  autograd::set_seed(5);
  Conv2dLayer first(1, 2, 4, 4, 3, 1, 0);
  Conv2dLayer next(1, 2, 4, 4, 3, 1, 0);
  autograd::set_seed(5);
  Conv2dLayer again(1, 2, 4, 4, 3, 1, 0);
  EXPECT_EQ(values_of(again.weight().data), values_of(first.weight().data));
  // The second layer was built without reseeding, so its draws start where the first layer's
  // stopped.
  EXPECT_NE(values_of(next.weight().data), values_of(first.weight().data));
}

TEST(Conv2dLayer, ParameterLists) {
  Conv2dLayer layer(1, 1, 3, 3, 3, 1, 0);
  EXPECT_TRUE(layer.weight().data.has_shape(1, 9));
  const std::vector<autograd::Tensor*> parameters = layer.parameters();
  EXPECT_EQ(std::vector<const autograd::Tensor*>(parameters.begin(), parameters.end()),
            (std::vector<const autograd::Tensor*>{&layer.weight(), &layer.bias()}));
  const auto named = layer.named_parameters();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named.begin()->first, "bias");
  EXPECT_EQ(named.at("bias"), &layer.bias());
  EXPECT_EQ(named.at("weight"), &layer.weight());
}

struct OutputCase {
  int in_channels, out_channels, in_h, in_w, kernel_size, stride, pad;
  // Equals out_channels * output height * output width, each side being (in + 2 * pad -
  // kernel_size) / stride + 1. For {1, 2, 5, 5, 3, 2, 0} a side is (5 - 3) / 2 + 1 = 2, which
  // gives 2 * 2 * 2 = 8.
  int output_columns;
};

class Conv2dLayerOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(Conv2dLayerOutput, OutputColumnsFollowTheGeometry) {
  const OutputCase c = GetParam();
  Conv2dLayer layer(c.in_channels, c.out_channels, c.in_h, c.in_w, c.kernel_size, c.stride, c.pad);
  Tape tape;
  ActiveTapeScope scope(tape);
  autograd::Tensor* x = tape.push_tensor(random_matrix(4, c.in_channels * c.in_h * c.in_w, 1), true);
  autograd::Tensor* out = layer.forward(x);
  EXPECT_TRUE(out->data.has_shape(4, c.output_columns));
  // backward starts from the output's gradient, so that has to be filled by hand first.
  out->grad = random_matrix(4, c.output_columns, 2);
  tape.backward();
  EXPECT_NE(values_of(layer.bias().grad), std::vector<float>(c.out_channels, 0.0f)) << "backward reached the layer";
}

INSTANTIATE_TEST_SUITE_P(Geometries, Conv2dLayerOutput,
                         ::testing::Values(OutputCase{1, 1, 3, 3, 3, 1, 0, 1}, OutputCase{3, 8, 32, 32, 3, 1, 1, 8192},
                                           OutputCase{1, 2, 5, 5, 3, 2, 0, 8}));

TEST(Conv2dLayer, UnusableGeometryIsRefusedBeforeDrawing) {
  autograd::set_seed(8);
  try {
    // A 2 x 2 kernel fits the 3 x 3 image, which leaves the stride as the one bad value.
    Conv2dLayer layer(1, 1, 3, 3, 2, 0, 0);
    ADD_FAILURE() << "stride 0 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Conv2dLayer: stride must be at least 1, got 0");
  }
  // An unpadded 3 x 3 image has no position for a 4 x 4 kernel.
  EXPECT_THROW(Conv2dLayer(1, 1, 3, 3, 4, 1, 0), std::invalid_argument);
  EXPECT_THROW(Conv2dLayer(1, 0, 3, 3, 2, 1, 0), std::invalid_argument);
  // The first output after seeding is still unused, so none of the three refused layers drew.
  EXPECT_EQ(autograd::shared_generator()(), std::mt19937(8)());
}

TEST(Conv2dLayer, InputWithOtherColumnCountIsRefused) {
  Conv2dLayer layer(2, 1, 3, 3, 2, 1, 0);
  Tape tape;
  ActiveTapeScope scope(tape);
  // Nine columns would be one 3 x 3 channel, while the layer expects two.
  autograd::Tensor* x = tape.push_tensor(random_matrix(2, 9, 1), true);
  try {
    layer.forward(x);
    ADD_FAILURE() << "9 columns accepted for 2 x 3 x 3 images";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Conv2dLayer.forward: input has 9 columns, expected 18 (in_channels * in_h * in_w)");
  }
  EXPECT_EQ(tape.op_count(), 0u);
}
