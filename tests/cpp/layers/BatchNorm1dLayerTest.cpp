/*
 * Checks a batch normalisation layer through its state, its two modes and its refusals. A forward
 * under a recording tape leaves an op that replay_forward runs again, and that op follows the
 * layer's mode at the time it runs. In training each run moves the running mean and variance, so
 * replays count as further batches; in evaluation the stored statistics do the normalising. The
 * layer is declared before the tape so that it outlives the op that uses it.
 */
#include "layers/BatchNorm1dLayer.h"

#include "TestSupport.h"
#include "autograd/ActiveTapeScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>

using namespace varnik;
using namespace varnik::testing;
using autograd::ActiveTapeScope;
using autograd::Tape;
using layers::BatchNorm1dLayer;

TEST(BatchNorm1dLayer, InitialStateAndParameterLists) {
  BatchNorm1dLayer layer(3, 1e-5f, 0.1f);
  EXPECT_EQ(values_of(layer.scale().data), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(values_of(layer.shift().data), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(values_of(layer.running_mean().data), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(values_of(layer.running_var().data), (std::vector<float>{1, 1, 1}));
  EXPECT_TRUE(layer.scale().requires_grad && layer.shift().requires_grad);
  EXPECT_TRUE(layer.scale().grad.has_shape(1, 3));
  EXPECT_FALSE(layer.running_mean().requires_grad || layer.running_var().requires_grad);
  // Running statistics are state rather than trained values, so they hold no gradient storage.
  EXPECT_EQ(layer.running_mean().grad.size() + layer.running_var().grad.size(), 0);
  EXPECT_EQ(layer.eps(), 1e-5f);
  EXPECT_EQ(layer.momentum(), 0.1f);

  const std::vector<autograd::Tensor*> parameters = layer.parameters();
  // Vectors of Tensor* and const Tensor* can't be compared directly, so the pointers are copied
  // into the const form first.
  EXPECT_EQ(std::vector<const autograd::Tensor*>(parameters.begin(), parameters.end()),
            (std::vector<const autograd::Tensor*>{&layer.scale(), &layer.shift()}));
  const auto named = layer.named_parameters();
  std::vector<std::string> keys;
  for (const auto& [key, tensor] : named) keys.push_back(key);
  // The running statistics are listed here though parameters() leaves them out, so code that works
  // by name sees them.
  EXPECT_EQ(keys, (std::vector<std::string>{"bias", "running_mean", "running_var", "weight"}));
  EXPECT_EQ(named.at("weight"), &layer.scale());
  EXPECT_EQ(named.at("bias"), &layer.shift());
  EXPECT_EQ(named.at("running_mean"), &layer.running_mean());
  EXPECT_EQ(named.at("running_var"), &layer.running_var());
}

// Training passes (the first forward and every replay) move the running
// statistics in place; evaluation passes read them and leave them alone.
TEST(BatchNorm1dLayer, RunningStatisticsFollowTheLayersMode) {
  BatchNorm1dLayer layer(2, 1e-5f, 0.1f);
  Tape tape;
  // Declared after the tape, so it is destroyed first, while the tape still exists.
  ActiveTapeScope scope(tape);
  autograd::Tensor* x = tape.push_tensor(matrix_of(2, 2, {1, 10, 3, 20}), true);
  autograd::Tensor* out = layer.forward(x);
  // Column means are (1 + 3) / 2 = 2 and (10 + 20) / 2 = 15; momentum 0.1 moves the zero start a
  // tenth of the way there.
  EXPECT_EQ(values_of(layer.running_mean().data), (std::vector<float>{0.1f * 2, 0.1f * 15}));
  tape.replay_forward();
  // The replay counts as a second batch: 0.9 * 0.2 + 0.1 * 2 = 0.38.
  EXPECT_NEAR(layer.running_mean().data(0, 0), 0.38f, 1e-6f);

  layer.eval();
  const std::vector<float> mean = values_of(layer.running_mean().data);
  const std::vector<float> var = values_of(layer.running_var().data);
  tape.replay_forward();
  EXPECT_EQ(values_of(layer.running_mean().data), mean);
  EXPECT_EQ(values_of(layer.running_var().data), var);
  const float s = std::sqrt(1.0f / (var[0] + 1e-5f));
  // Scale 1 and shift 0 leave the plain normalised value, now taken with the stored mean and
  // variance.
  EXPECT_FLOAT_EQ(out->data(0, 0), (1 - mean[0]) * s);
  out->grad = matrix_of(2, 2, {1, 1, 1, 1});
  tape.backward();
  EXPECT_EQ(values_of(x->grad), std::vector<float>(4, 0.0f));
}

TEST(BatchNorm1dLayer, FreshLayerInEvaluationScalesByInverseRootOfOnePlusEps) {
  BatchNorm1dLayer layer(2, 1e-5f, 0.1f);
  layer.eval();
  Tape tape(false);
  ActiveTapeScope scope(tape);
  autograd::Tensor* out = layer.forward(tape.push_tensor(matrix_of(1, 2, {2, -4}), false));
  // With mean 0 and variance 1 stored, eps alone keeps the output from equalling the input.
  const float s = std::sqrt(1.0f / (1.0f + 1e-5f));
  EXPECT_EQ(values_of(out->data), (std::vector<float>{2 * s, -4 * s}));
}

TEST(BatchNorm1dLayer, RefusesBadSizes) {
  const std::tuple<int, float, float, const char*> cases[] = {
      {0, 1e-5f, 0.1f, "BatchNorm1dLayer: num_features must be at least 1, got 0"},
      {-1, 1e-5f, 0.1f, "BatchNorm1dLayer: num_features must be at least 1, got -1"},
      {2, -1e-3f, 0.1f, "BatchNorm1dLayer: eps must be a finite number >= 0, got -0.001"},
      {2, 1e-5f, 1.5f, "BatchNorm1dLayer: momentum must be in [0, 1], got 1.5"},
  };
  for (const auto& [features, eps, momentum, message] : cases) {
    try {
      BatchNorm1dLayer refused(features, eps, momentum);
      ADD_FAILURE() << message << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  BatchNorm1dLayer layer(4, 1e-5f, 0.1f);
  Tape tape;
  ActiveTapeScope scope(tape);
  autograd::Tensor* x = tape.push_tensor(matrix_of(1, 5, {1, 2, 3, 4, 5}), true);
  try {
    layer.forward(x);
    ADD_FAILURE() << "5 columns accepted by a 4-feature layer";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "BatchNorm1dLayer.forward: input has 5 columns, expected 4");
  }
  EXPECT_EQ(tape.op_count(), 0u);
  // The refusal comes before the op is recorded and before the running mean moves, so a failed
  // call leaves no trace in either.
  EXPECT_EQ(values_of(layer.running_mean().data), std::vector<float>(4, 0.0f));
}
