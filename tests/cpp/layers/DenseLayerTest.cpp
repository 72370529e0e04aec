/*
 * Checks the dense layer's weight draw, its affine forward pass, the gradients that flow back, and
 * its refusal of bad sizes and inputs. Most forward tests put a Tape behind an ActiveTapeScope,
 * push the input onto that tape and call forward, which finds the tape through the scope. To go
 * backward they write a seed gradient into the output and call tape.backward(), then read the
 * layer's gradients through parameters(), weight first and bias second. Small whole numbers keep
 * the hand-worked results exact, so values are compared without a tolerance.
 */
#include "layers/DenseLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/Random.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

using namespace varnik::autograd;
using varnik::layers::DenseLayer;
using varnik::testing::matrix_of;

namespace {

// W = [[1, 2], [3, 4], [5, 6]], b = [[10, 20]]
DenseLayer small_layer() {
  DenseLayer layer(3, 2);
  std::vector<Tensor*> params = layer.parameters();
  float w = 1.0f;
  // The flat index runs along rows, so index 2 is W(1, 0) = 3.
  for (int64_t i = 0; i < 6; ++i) params[0]->data.data()[i] = w++;
  params[1]->data(0, 0) = 10.0f;
  params[1]->data(0, 1) = 20.0f;
  return layer;
}

}  // namespace

TEST(DenseLayer, GlorotDrawUsesOneGeneratorOutputPerWeightInRowMajorOrder) {
  set_seed(1234);
  DenseLayer layer(4, 3);
  std::mt19937 reference(1234);
  // The limit is sqrt(6 / (inputs + outputs)), here sqrt(6 / 7), about 0.926.
  const float limit = std::sqrt(6.0f / 7.0f);
  const Matrix w = layer.get_weights();
  for (int64_t i = 0; i < 4; ++i) {
    for (int64_t j = 0; j < 3; ++j) {
      // A 32-bit output u maps to u * limit / 2^31 - limit: 0 gives -limit and 2^31 gives 0. fmaf
      // rounds once, while a separate multiply and subtract could differ in the last bit and fail
      // this exact comparison.
      EXPECT_EQ(w(i, j), std::fmaf(limit * 0x1p-31f, static_cast<float>(reference()), -limit)) << i << ", " << j;
    }
  }
  // Both generators must now stand at their 13th output, which shows that the 12 weights took one
  // draw each and the bias took none.
  EXPECT_EQ(shared_generator()(), reference());
  EXPECT_EQ(layer.get_bias().map().cwiseAbs().sum(), 0.0f);
  EXPECT_TRUE(layer.get_bias().has_shape(1, 3));
}

// A size below 1 is refused before anything is drawn from the generator.
TEST(DenseLayer, RefusesSizesBelowOneWithoutDrawing) {
  const std::tuple<int, int, const char*> cases[] = {
      {0, 5, "DenseLayer: input_dim must be at least 1, got 0"},
      {5, 0, "DenseLayer: output_dim must be at least 1, got 0"},
      {-1, 2, "DenseLayer: input_dim must be at least 1, got -1"},
  };
  for (const auto& [in, out, message] : cases) {
    set_seed(9);
    try {
      DenseLayer layer(in, out);
      // ADD_FAILURE does not leave the test, so the generator check and the remaining cases still
      // run.
      ADD_FAILURE() << in << " x " << out << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // The first output after seeding matches a fresh generator only if the refused constructor
    // drew nothing.
    EXPECT_EQ(shared_generator()(), std::mt19937(9)());
  }
}

TEST(DenseLayer, ForwardRecordsAffineTransformAndBackpropagates) {
  DenseLayer layer = small_layer();
  Tape tape;
  ActiveTapeScope scope(tape);
  Tensor* x = tape.push_tensor(matrix_of(2, 3, {1, 0, 2, 0, 1, 1}), false);
  Tensor* y = layer.forward(x);
  // [1 0 2] W + b = [11 14] + [10 20];  [0 1 1] W + b = [8 10] + [10 20]
  EXPECT_EQ(y->data.map(), matrix_of(2, 2, {21, 34, 18, 30}).map());
  // The product and the bias addition are recorded as separate ops, even though they share one
  // output tensor.
  EXPECT_EQ(tape.op_count(), 2u);
  ASSERT_TRUE(y->requires_grad);

  // The seed rows differ so that mixed-up rows or columns show. The last row of dW, for example,
  // is 2 * [1 2] + 1 * [3 4] = [5 8].
  y->grad = matrix_of(2, 2, {1, 2, 3, 4});
  tape.backward();
  // dW = x^T dy, db = column sums of dy
  EXPECT_EQ(layer.parameters()[0]->grad.map(), matrix_of(3, 2, {1, 2, 3, 4, 5, 8}).map());
  EXPECT_EQ(layer.parameters()[1]->grad.map(), matrix_of(1, 2, {4, 6}).map());
}

TEST(DenseLayer, NonRecordingTapeComputesWithoutGradientsOrOps) {
  DenseLayer layer = small_layer();
  Tape tape(false);
  ActiveTapeScope scope(tape);
  Tensor* y = layer.forward(tape.push_tensor(matrix_of(1, 3, {1, 1, 1}), false));
  // Each column of W is summed and its bias added: 1 + 3 + 5 + 10 = 19 and 2 + 4 + 6 + 20 = 32.
  EXPECT_EQ(y->data.map(), matrix_of(1, 2, {19, 32}).map());
  EXPECT_FALSE(y->requires_grad);
  EXPECT_EQ(tape.op_count(), 0u);
}

// The input gradient, the weight gradient and the bias gradient of the one slot
// that holds product and bias, against the definitions; a second backward adds
// the same again.
TEST(DenseLayer, InPlaceBiasPassesEveryGradientThroughAndAccumulates) {
  DenseLayer layer = small_layer();
  Tape tape;
  ActiveTapeScope scope(tape);
  Tensor* x = tape.push_tensor(matrix_of(2, 3, {1, 0, 2, 0, 1, 1}), true);
  Tensor* y = layer.forward(x);
  EXPECT_EQ(y->data.map(), matrix_of(2, 2, {21, 34, 18, 30}).map());
  // The two tensors are x and y; a separate tensor for the product would make three.
  EXPECT_EQ(tape.arena_size(), 2u);
  y->grad = matrix_of(2, 2, {1, 2, 3, 4});
  // Nothing is cleared between the passes, so the second must leave exactly double: the first
  // entry of dx goes from 5 to 10. This holds only while the seed in y->grad stays unchanged.
  for (float times : {1.0f, 2.0f}) {
    tape.backward();
    // dx = dy W^T: [1 2] -> [5 11 17], [3 4] -> [11 25 39]
    EXPECT_EQ(x->grad.map(), (times * matrix_of(2, 3, {5, 11, 17, 11, 25, 39}).map()).eval());
    EXPECT_EQ(layer.parameters()[0]->grad.map(), (times * matrix_of(3, 2, {1, 2, 3, 4, 5, 8}).map()).eval());
    EXPECT_EQ(layer.parameters()[1]->grad.map(), (times * matrix_of(1, 2, {4, 6}).map()).eval());
    // The output's own gradient is the seed, untouched by either op.
    EXPECT_EQ(y->grad.map(), matrix_of(2, 2, {1, 2, 3, 4}).map());
  }
}

// Frozen weights and an input without gradient: the slot still carries the
// bias's gradient.
TEST(DenseLayer, OnlyTheBiasLearning) {
  DenseLayer layer = small_layer();
  layer.parameters()[0]->requires_grad = false;
  Tape tape;
  ActiveTapeScope scope(tape);
  Tensor* y = layer.forward(tape.push_tensor(matrix_of(2, 3, {1, 0, 2, 0, 1, 1}), false));
  ASSERT_TRUE(y->requires_grad);
  y->grad = matrix_of(2, 2, {1, 2, 3, 4});
  tape.backward();
  EXPECT_EQ(layer.parameters()[1]->grad.map(), matrix_of(1, 2, {4, 6}).map());
  // Taking absolute values first keeps entries of opposite sign from cancelling to zero.
  EXPECT_EQ(layer.parameters()[0]->grad.map().cwiseAbs().sum(), 0.0f);
}

// A prediction and a recorded forward both use one slot for product and bias,
// and give the very same values (a product large enough for BLAS).
TEST(DenseLayer, NonRecordingTapeUsesOneSlotAndMatchesTheRecordedValuesBitForBit) {
  DenseLayer layer(37, 23, 5u);
  std::mt19937 generator(3);
  std::normal_distribution<float> normal;
  // The bias needs nonzero values here, since adding a zero bias would hardly test the shared
  // slot.
  layer.parameters()[1]->data = Matrix(1, 23);
  for (int64_t j = 0; j < 23; ++j) layer.parameters()[1]->data(0, j) = normal(generator);
  Matrix input(19, 37);
  for (int64_t i = 0; i < input.size(); ++i) input.data()[i] = normal(generator);

  // Both tapes are declared outside the scopes because they own the output tensors, which are read
  // after the scopes have ended.
  Tape recording;
  Tape plain(false);
  Tensor* recorded = nullptr;
  Tensor* predicted = nullptr;
  {
    ActiveTapeScope scope(recording);
    recorded = layer.forward(recording.push_tensor(input, false));
  }
  {
    ActiveTapeScope scope(plain);
    predicted = layer.forward(plain.push_tensor(input, false));
  }
  EXPECT_EQ(recording.arena_size(), 2u);
  EXPECT_EQ(plain.arena_size(), 2u);
  // The byte comparison below reads recorded's element count from both buffers, so a shape
  // mismatch has to stop the test first.
  ASSERT_TRUE(predicted->data.same_shape(recorded->data));
  EXPECT_EQ(std::memcmp(predicted->data.data(), recorded->data.data(), sizeof(float) * recorded->data.size()), 0);
}

TEST(DenseLayer, RefusesBadInputBeforeAllocatingOrRecording) {
  DenseLayer layer(4, 2);
  Tape tape;
  ActiveTapeScope scope(tape);
  Tensor* wide = tape.push_tensor(Matrix::zeros(3, 5), false);
  const std::size_t arena = tape.arena_size();
  try {
    layer.forward(wide);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DenseLayer.forward: input has 5 columns, expected 4");
  }
  EXPECT_THROW(layer.forward(nullptr), std::invalid_argument);
  // The next input has the right width, 4, so only the bias, 3 wide for 2 outputs, can cause the
  // refusal.
  layer.parameters()[1]->data = Matrix::zeros(1, 3);
  EXPECT_THROW(layer.forward(tape.push_tensor(Matrix::zeros(3, 4), false)), std::invalid_argument);
  // The one extra tensor is the 3 x 4 input pushed just above; the refused calls added none.
  EXPECT_EQ(tape.arena_size(), arena + 1);
  EXPECT_EQ(tape.op_count(), 0u);
}

TEST(DenseLayer, ForwardWithoutActiveTapeFails) {
  DenseLayer layer(2, 2);
  Tensor input(Matrix::zeros(1, 2));
  EXPECT_THROW(layer.forward(&input), std::runtime_error);
}

TEST(DenseLayer, ParameterOrderKeysAndMode) {
  DenseLayer layer(2, 3);
  const std::vector<Tensor*> params = layer.parameters();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_TRUE(params[0]->is_weight);
  EXPECT_TRUE(params[0]->data.has_shape(2, 3));
  EXPECT_FALSE(params[1]->is_weight);
  const auto named = layer.named_parameters();
  ASSERT_EQ(named.size(), 2u);
  // The named map is ordered by key, so "bias" comes before "weight", the reverse of parameters().
  EXPECT_EQ(named.begin()->first, "bias");
  EXPECT_EQ(named.begin()->second, params[1]);
  EXPECT_EQ(named.at("weight"), params[0]);
  EXPECT_TRUE(params[0]->requires_grad && params[1]->requires_grad);
  // The gradient already has the weight's shape before any backward pass.
  EXPECT_TRUE(params[0]->grad.has_shape(2, 3));

  layer.eval();
  EXPECT_FALSE(layer.training);
  layer.train(true);
  EXPECT_TRUE(layer.training);
}
