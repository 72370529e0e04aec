/*
 * Runs a parameterless ReLU layer forward under an active tape, then seeds the output gradient by
 * hand and checks what reaches the input.
 */
#include "layers/ReLULayer.h"

#include "TestSupport.h"
#include "autograd/ActiveTapeScope.h"

#include <gtest/gtest.h>

using namespace varnik;
using namespace varnik::testing;
using autograd::ActiveTapeScope;
using autograd::Tape;

TEST(ReLULayer, ForwardAndTapeBackward) {
  layers::ReLULayer layer;
  EXPECT_TRUE(layer.parameters().empty());
  EXPECT_TRUE(layer.named_parameters().empty());
  Tape tape;
  ActiveTapeScope scope(tape);
  autograd::Tensor* x = tape.push_tensor(matrix_of(2, 2, {-1, 0, 2, -3}), true);
  autograd::Tensor* out = layer.forward(x);
  EXPECT_EQ(values_of(out->data), (std::vector<float>{0, 0, 2, 0}));
  out->grad = matrix_of(2, 2, {1, 2, 3, 4});
  tape.backward();
  // Zero counts as inactive, so its seed of 2 is dropped; only the input 2 passes its 3 back.
  EXPECT_EQ(values_of(x->grad), (std::vector<float>{0, 0, 3, 0}));
}
