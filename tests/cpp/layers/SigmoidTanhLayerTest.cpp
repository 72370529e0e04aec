/*
 * Runs sigmoid and tanh layers under an active tape, checking that gradients from both sum into a
 * shared input and that a non-recording tape still computes values.
 */
#include "layers/SigmoidLayer.h"
#include "layers/TanhLayer.h"

#include "TestSupport.h"
#include "autograd/ActiveTapeScope.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace varnik;
using namespace varnik::testing;
using autograd::ActiveTapeScope;
using autograd::Tape;

// sigmoid(0) = 0.5 and tanh(0) = 0 exactly; the slopes there are 1/4 and 1.
TEST(SigmoidTanhLayers, ForwardAndTapeBackwardAtZero) {
  layers::SigmoidLayer sigmoid;
  layers::TanhLayer tanh_layer;
  EXPECT_TRUE(sigmoid.parameters().empty());
  EXPECT_TRUE(tanh_layer.named_parameters().empty());
  Tape tape;
  ActiveTapeScope scope(tape);
  autograd::Tensor* x = tape.push_tensor(matrix_of(1, 2, {0, 0}), true);
  autograd::Tensor* s = sigmoid.forward(x);
  autograd::Tensor* t = tanh_layer.forward(x);
  EXPECT_EQ(values_of(s->data), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(values_of(t->data), (std::vector<float>{0, 0}));
  // Each forward call records one op; pushing the input tensor adds none.
  EXPECT_EQ(tape.op_count(), 2u);
  s->grad = matrix_of(1, 2, {4, 8});
  t->grad = matrix_of(1, 2, {1, 2});
  tape.backward();
  // Both branches add into x: 4 * 0.25 + 1 * 1 = 2, and 8 * 0.25 + 2 * 1 = 4.
  EXPECT_EQ(values_of(x->grad), (std::vector<float>{2, 4}));
}

TEST(SigmoidTanhLayers, NonRecordingTapeGivesOutputsWithoutGradient) {
  layers::TanhLayer layer;
  Tape tape(false);
  ActiveTapeScope scope(tape);
  autograd::Tensor* out = layer.forward(tape.push_tensor(matrix_of(1, 1, {1}), true));
  // The input is pushed with its gradient flag set, yet a tape built with false overrides that for
  // the output.
  EXPECT_FALSE(out->requires_grad);
  EXPECT_EQ(tape.op_count(), 0u);
  EXPECT_FLOAT_EQ(out->data(0, 0), std::tanh(1.0f));
}
