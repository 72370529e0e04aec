#include "layers/DropoutLayer.h"

#include "TestSupport.h"
#include "autograd/ActiveTapeScope.h"
#include "autograd/Random.h"

#include <gtest/gtest.h>

#include <random>

using namespace varnik;
using namespace varnik::testing;
using autograd::ActiveTapeScope;
using autograd::Tape;

// The recorded op reads the layer's flag whenever it runs: a graph recorded in
// training mode replays as the identity after eval(), without drawing, and draws
// fresh masks again after train().
TEST(DropoutLayer, RecordedOpFollowsTheLayersCurrentMode) {
  layers::DropoutLayer layer(0.5f);
  EXPECT_TRUE(layer.parameters().empty());
  Tape tape;
  ActiveTapeScope scope(tape);
  autograd::Tensor* x = tape.push_tensor(random_matrix(4, 5, 1, 1.0f, 2.0f), true);
  autograd::set_seed(17);
  autograd::Tensor* out = layer.forward(x);
  EXPECT_NE(values_of(out->data), values_of(x->data));

  layer.eval();
  std::mt19937 reference(17);
  reference.discard(40);
  tape.replay_forward();
  EXPECT_EQ(values_of(out->data), values_of(x->data));
  EXPECT_EQ(autograd::shared_generator()(), reference());

  layer.train(true);
  const std::vector<float> before = values_of(out->data);
  tape.replay_forward();
  int zeros = 0;
  for (int64_t k = 0; k < out->data.size(); ++k) zeros += out->data.data()[k] == 0.0f;
  EXPECT_GT(zeros, 0);
  EXPECT_NE(values_of(out->data), before);
}
