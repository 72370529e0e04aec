/*
 * Checks what predict guarantees around a forward pass: evaluation mode, a tape that records no
 * operations, and the caller's mode and active tape back in place afterwards, even when forward
 * throws. A small chain of layers notes what it sees while running, because that state is already
 * restored once predict returns. Further tests cover the reuse of the prediction tape, the
 * ownership of results, and the module tree that train, eval and parameters walk.
 */
#include "core/Module.h"

#include "autograd/ActiveTapeScope.h"
#include "layers/DenseLayer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace varnik::autograd;
using varnik::core::Layer;
using varnik::core::Module;
using varnik::layers::DenseLayer;

namespace {

// Runs its layers one after another; records what forward saw.
struct Chain : Module {
  // Registration makes the layer reachable for train, eval and parameters; the separate layers
  // list only gives forward its order.
  void add(const std::string& name, std::shared_ptr<Layer> layer) { layers.push_back(register_module(name, layer)); }

  Tensor* forward(Tensor* x) override {
    seen_training = training;
    // A chain without layers reports its child as training, so this field says something only when
    // a layer was added.
    seen_child_training = layers.empty() || layers.front()->training;
    // Looking up the tape throws when none is active, so this forward can only run under an active
    // tape, such as the one predict provides.
    seen_recording = get_active_tape()->record_ops();
    // Cleared on each run, so the addresses describe the latest forward only.
    output_storage.clear();
    for (const auto& layer : layers) {
      x = layer->forward(x);
      output_storage.push_back(x->data.data());
    }
    // Throws only after the layers have run, so predict has to unwind from a tape that is already
    // in use.
    if (fail) throw std::runtime_error("forward failed");
    return x;
  }

  std::vector<std::shared_ptr<Layer>> layers;
  bool fail = false;
  // The three seen fields start as true, the opposite of what predict should produce; a false
  // therefore proves that forward ran and wrote it.
  bool seen_training = true;
  bool seen_child_training = true;
  bool seen_recording = true;
  // Where each layer's output lived.
  std::vector<const float*> output_storage;
};

RowMatrixXf ones(int rows, int cols) { return RowMatrixXf::Ones(rows, cols); }

}  // namespace

// The first parameter is the mode set before predict, the second whether forward throws.
class ModulePredictMode : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ModulePredictMode, RunsInEvaluationModeAndRestoresTheModeOnEveryExit) {
  const auto [initial_mode, fail] = GetParam();
  Chain model;
  model.add("fc", std::make_shared<DenseLayer>(2, 3));
  model.train(initial_mode);
  model.fail = fail;
  if (fail) {
    EXPECT_THROW(model.predict(ones(1, 2)), std::runtime_error);
  } else {
    EXPECT_TRUE(model.predict(ones(1, 2)).has_shape(1, 3));
  }
  EXPECT_FALSE(model.seen_training);
  EXPECT_FALSE(model.seen_child_training);
  EXPECT_FALSE(model.seen_recording);
  EXPECT_EQ(model.training, initial_mode);
  EXPECT_EQ(model.layers.front()->training, initial_mode);
}

INSTANTIATE_TEST_SUITE_P(ModeAndOutcome, ModulePredictMode,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(Module, PredictLeavesAnActiveTapeUntouchedAndActive) {
  Chain model;
  model.add("fc", std::make_shared<DenseLayer>(2, 2));
  Tape outer;
  ActiveTapeScope scope(outer);
  Tensor* kept = outer.push_tensor(Matrix::zeros(1, 2), true);
  DenseLayer other(2, 2);
  other.forward(kept);
  // The outer tape already holds a tensor and a recorded layer at this point, so predictions that
  // wrote to it or rewound it would shift at least one of these numbers.
  const std::size_t arena = outer.arena_size(), cursor = outer.cursor(), ops = outer.op_count();

  model.predict(ones(4, 2));
  EXPECT_EQ(get_active_tape(), &outer);
  EXPECT_EQ(outer.arena_size(), arena);
  EXPECT_EQ(outer.cursor(), cursor);
  EXPECT_EQ(outer.op_count(), ops);

  model.fail = true;
  EXPECT_THROW(model.predict(ones(4, 2)), std::runtime_error);
  EXPECT_EQ(get_active_tape(), &outer);
}

TEST(Module, PredictWithoutActiveTapeLeavesNone) {
  Chain model;
  model.add("fc", std::make_shared<DenseLayer>(2, 2));
  model.predict(ones(1, 2));
  EXPECT_THROW(get_active_tape(), std::runtime_error);
}

TEST(Module, PredictReadsStridedInput) {
  Chain model;  // no layers: the output is the input itself
  RowMatrixXf wide(2, 4);
  wide << 1, 2, 3, 4, 5, 6, 7, 8;
  // The view is two columns wide but its rows lie four floats apart. Reading it as packed memory
  // would give 3, 4, 5, 6 instead of 3, 4, 7, 8, and the last check would see 6.
  const Matrix result = model.predict(wide.rightCols(2));
  ASSERT_TRUE(result.has_shape(2, 2));
  EXPECT_EQ(result(0, 0), 3.0f);
  EXPECT_EQ(result(1, 1), 8.0f);
}

// The second prediction computes in the first one's tape; the first result keeps
// its values and storage of its own.
TEST(Module, RepeatedPredictionReusesItsTapeAndKeepsEarlierResults) {
  Chain model;
  model.add("fc1", std::make_shared<DenseLayer>(2, 3, 1u));
  model.add("fc2", std::make_shared<DenseLayer>(3, 2, 2u));
  const Matrix first = model.predict(ones(4, 2));
  const Matrix first_copy = first;
  const float* first_hidden = model.output_storage.front();
  // Blocks of the hidden layer's size: memory freed by a dropped tape would go to them.
  const std::vector<Matrix> taken(4, Matrix(4, 3));
  const Matrix second = model.predict(ones(4, 2) * 2.0f);
  // Copied because the third prediction clears and refills the model's own list.
  const std::vector<const float*> second_storage = model.output_storage;
  const Matrix third = model.predict(ones(4, 2));

  // An equal address for the hidden output, despite the blocks taken above, shows that the tape
  // was kept and its slot used again.
  EXPECT_EQ(second_storage.front(), first_hidden);
  EXPECT_EQ(model.output_storage.front(), first_hidden);
  EXPECT_EQ(first.map(), first_copy.map());
  EXPECT_EQ(third.map(), first.map());
  EXPECT_NE(second.map(), first.map());
  EXPECT_NE(first.data(), second.data());
  EXPECT_NE(second.data(), third.data());
  // The results took over their output slots' storage: nothing was copied.
  EXPECT_EQ(second.data(), second_storage.back());
  EXPECT_EQ(third.data(), model.output_storage.back());
}

TEST(Module, RegisterRefusesNullAndCycles) {
  auto outer = std::make_shared<Chain>();
  auto inner = std::make_shared<Chain>();
  EXPECT_THROW(outer->register_module("x", nullptr), std::invalid_argument);
  outer->register_module("inner", inner);
  EXPECT_THROW(outer->register_module("self", outer), std::invalid_argument);
  // Outer already contains inner, so this edge would close a loop and a recursive walk over the
  // children would not end.
  EXPECT_THROW(inner->register_module("outer", outer), std::invalid_argument);
  // A shared child in two branches is no cycle.
  auto shared = std::make_shared<DenseLayer>(1, 1);
  inner->register_module("a", shared);
  outer->register_module("b", shared);
  // The shared layer is counted once per path: two parameters through inner and the same two
  // directly from outer.
  EXPECT_EQ(outer->parameters().size(), 4u);
}

TEST(Module, TrainAndEvalReachEveryDescendant) {
  Chain root;
  auto block = std::make_shared<Chain>();
  auto leaf = std::make_shared<DenseLayer>(1, 1);
  auto sibling = std::make_shared<DenseLayer>(1, 1);
  block->add("leaf", leaf);
  root.add("block", block);
  root.add("sibling", sibling);

  root.eval();
  EXPECT_FALSE(root.training || block->training || leaf->training || sibling->training);
  // Switching a subtree reaches downwards only; the parent and the sibling stay in evaluation
  // mode.
  block->train(true);
  EXPECT_TRUE(block->training && leaf->training);
  EXPECT_FALSE(root.training || sibling->training);
  root.train(true);
  EXPECT_TRUE(root.training && block->training && leaf->training && sibling->training);
}
