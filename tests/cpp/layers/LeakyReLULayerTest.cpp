/*
 * Checks that a leaky ReLU layer exposes no parameters and applies its constructor slope both in
 * the forward pass and when the tape runs backward.
 */
#include "layers/LeakyReLULayer.h"

#include "TestSupport.h"
#include "autograd/ActiveTapeScope.h"

#include <gtest/gtest.h>

using namespace varnik;
using namespace varnik::testing;
using autograd::ActiveTapeScope;
using autograd::Tape;

TEST(LeakyReLULayer, ForwardAndTapeBackwardUseTheLayersSlope) {
  layers::LeakyReLULayer layer(0.25f);
  EXPECT_TRUE(layer.parameters().empty());
  EXPECT_TRUE(layer.named_parameters().empty());
  Tape tape;
  ActiveTapeScope scope(tape);
  autograd::Tensor* x = tape.push_tensor(matrix_of(1, 3, {-2, 0, 3}), true);
  autograd::Tensor* out = layer.forward(x);
  EXPECT_EQ(values_of(out->data), (std::vector<float>{-0.5f, 0, 3}));
  out->grad = matrix_of(1, 3, {4, 4, 4});
  tape.backward();
  // Zero takes the negative side's slope: 4 * 0.25 = 1 for both -2 and 0, while 3 passes its 4
  // through unchanged.
  EXPECT_EQ(values_of(x->grad), (std::vector<float>{1, 1, 4}));
}
