// The forward protocol every layer here follows: active tape first, no input
// refused, output allocated from the tape with requires_grad = recording and any
// operand requiring a gradient, one op recorded (kept only while recording).

#include "autograd/ActiveTapeScope.h"
#include "layers/BatchNorm1dLayer.h"
#include "layers/Conv2dLayer.h"
#include "layers/DropoutLayer.h"
#include "layers/ElementwiseLayer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace varnik;
using autograd::ActiveTapeScope;
using autograd::Matrix;
using autograd::Tape;
using autograd::Tensor;

namespace {

// Each layer takes 4 input columns; out_cols is what it produces from them.
struct ReLUCase {
  static std::unique_ptr<core::Layer> make() { return std::make_unique<layers::ReLULayer>(); }
  static constexpr int out_cols = 4;
  static constexpr bool has_parameters = false;
};
struct LeakyReLUCase {
  static std::unique_ptr<core::Layer> make() { return std::make_unique<layers::LeakyReLULayer>(0.01f); }
  static constexpr int out_cols = 4;
  static constexpr bool has_parameters = false;
};
struct DropoutCase {
  static std::unique_ptr<core::Layer> make() { return std::make_unique<layers::DropoutLayer>(0.5f); }
  static constexpr int out_cols = 4;
  static constexpr bool has_parameters = false;
};
struct BatchNormCase {
  static std::unique_ptr<core::Layer> make() { return std::make_unique<layers::BatchNorm1dLayer>(4, 1e-5f, 0.1f); }
  static constexpr int out_cols = 4;
  static constexpr bool has_parameters = true;
};
struct ConvCase {
  // One 2 x 2 channel in, three 1 x 1 filters out: 3 * 2 * 2 columns.
  static std::unique_ptr<core::Layer> make() { return std::make_unique<layers::Conv2dLayer>(1, 3, 2, 2, 1, 1, 0); }
  static constexpr int out_cols = 12;
  static constexpr bool has_parameters = true;
};

template <typename Case>
class LayerForwardProtocol : public ::testing::Test {};

using Cases = ::testing::Types<ReLUCase, LeakyReLUCase, DropoutCase, BatchNormCase, ConvCase>;
TYPED_TEST_SUITE(LayerForwardProtocol, Cases);

Matrix input_values() {
  Matrix m(3, 4);
  for (int64_t k = 0; k < m.size(); ++k) m.data()[k] = static_cast<float>(k % 5) - 2.0f;
  return m;
}

}  // namespace

TYPED_TEST(LayerForwardProtocol, WithoutActiveTapeRaisesAndAllocatesNothing) {
  auto layer = TypeParam::make();
  Tensor input(input_values(), true);
  try {
    layer->forward(&input);
    ADD_FAILURE() << "forward ran without a tape";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No active tape context.");
  }
}

TYPED_TEST(LayerForwardProtocol, MissingInputIsRefusedBeforeAllocating) {
  auto layer = TypeParam::make();
  Tape tape;
  ActiveTapeScope scope(tape);
  EXPECT_THROW(layer->forward(nullptr), std::invalid_argument);
  EXPECT_EQ(tape.arena_size(), 0u);
  EXPECT_EQ(tape.op_count(), 0u);
}

TYPED_TEST(LayerForwardProtocol, RecordingTapeKeepsTheOpAndTheGradient) {
  auto layer = TypeParam::make();
  Tape tape;
  ActiveTapeScope scope(tape);
  Tensor* input = tape.push_tensor(input_values(), true);
  Tensor* out = layer->forward(input);
  EXPECT_TRUE(tape.owns(out));
  EXPECT_TRUE(out->data.has_shape(3, TypeParam::out_cols));
  EXPECT_TRUE(out->requires_grad);
  EXPECT_EQ(tape.op_count(), 1u);
}

TYPED_TEST(LayerForwardProtocol, NonRecordingTapeComputesWithoutGradientOrOp) {
  auto layer = TypeParam::make();
  Tape tape(false);
  ActiveTapeScope scope(tape);
  Tensor* out = layer->forward(tape.push_tensor(input_values(), true));
  EXPECT_TRUE(out->data.has_shape(3, TypeParam::out_cols));
  EXPECT_FALSE(out->requires_grad);
  EXPECT_EQ(tape.op_count(), 0u);
}

// Only the layer's own trainable tensors can make the output need a gradient when
// the input does not; the op is recorded either way.
TYPED_TEST(LayerForwardProtocol, InputWithoutGradient) {
  auto layer = TypeParam::make();
  Tape tape;
  ActiveTapeScope scope(tape);
  Tensor* out = layer->forward(tape.push_tensor(input_values(), false));
  EXPECT_EQ(out->requires_grad, TypeParam::has_parameters);
  EXPECT_EQ(tape.op_count(), 1u);
}
