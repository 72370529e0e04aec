#include "core/ExclusiveUse.h"

#include "core/Module.h"
#include "core/SharedEvaluation.h"
#include "layers/DenseLayer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using varnik::core::ExclusiveUse;
using varnik::core::InUse;
using varnik::core::Module;
using varnik::core::SharedEvaluation;
using varnik::core::UseCount;
using varnik::autograd::Tensor;
using varnik::layers::DenseLayer;

namespace {

// The smallest model: what matters here is its tree of layers, not its forward.
class Holder : public Module {
 public:
  varnik::autograd::Tensor* forward(varnik::autograd::Tensor* input) override { return input; }
};

// Runs f on a thread of its own and returns the message it threw, or "" if none.
template <typename F>
std::string message_on_other_thread(F f) {
  std::string message;
  std::thread([&] {
    try {
      f();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  }).join();
  return message;
}

}  // namespace

TEST(ExclusiveUse, AnotherThreadIsRefusedNamingTheCallAndTheObjectUntilTheUseEnds) {
  UseCount loss;
  UseCount loader;
  const std::vector<InUse> objects{{&loss, "the loss"}};
  {
    const ExclusiveUse use("first", objects, {&loader, "the data loader"});
    const std::string refused = message_on_other_thread([&] { ExclusiveUse("second", {}, {&loader, "the data loader"}); });
    EXPECT_EQ(refused.rfind("second: the data loader is in use by another engine call", 0), 0u) << refused;
  }
  EXPECT_EQ(message_on_other_thread([&] { ExclusiveUse("second", objects, {&loader, "the data loader"}); }), "");
}

TEST(ExclusiveUse, ARefusalTakesNothing) {
  UseCount free;
  UseCount busy;
  const ExclusiveUse holder("first", {}, {&busy, "busy"});
  message_on_other_thread([&] { ExclusiveUse("second", {}, {&free, "free"}, {&busy, "busy"}); });
  EXPECT_EQ(free.exclusive, 0);
  EXPECT_EQ(message_on_other_thread([&] { ExclusiveUse("third", {}, {&free, "free"}); }), "");
}

// A call nested in another on the same thread (a callback, a traced forward) finds
// the outer one paused; the outer call keeps its objects when the inner one ends.
TEST(ExclusiveUse, NestsOnTheSameThreadAndKeepsTheObjectUntilTheOuterUseEnds) {
  UseCount object;
  {
    const ExclusiveUse outer("outer", {}, {&object, "it"});
    { const ExclusiveUse inner("inner", {}, {&object, "it"}); }
    EXPECT_NE(message_on_other_thread([&] { ExclusiveUse("other", {}, {&object, "it"}); }), "");
  }
  EXPECT_EQ(object.exclusive, 0);
}

// Two overlapping predictions on models that share a layer: the shared layer stays
// in evaluation mode until the last one ends, then gets its mode back.
TEST(SharedEvaluation, OverlappingSharesHoldEvaluationModeUntilTheLastEnds) {
  auto shared = std::make_shared<DenseLayer>(2, 2);
  Holder a;
  Holder b;
  a.register_module("shared", shared);
  b.register_module("shared", shared);
  auto first = std::make_unique<SharedEvaluation>("Module.predict", a);
  {
    const SharedEvaluation second("Module.predict", b);
    first.reset();
    EXPECT_FALSE(shared->training);
    EXPECT_TRUE(a.training);
  }
  EXPECT_TRUE(shared->training);
  EXPECT_TRUE(b.training);
}

TEST(SharedEvaluation, IsRefusedWhileAnotherThreadUsesALayerExclusively) {
  auto shared = std::make_shared<DenseLayer>(2, 2);
  Holder model;
  model.register_module("shared", shared);
  const ExclusiveUse training("JITGraph.fast_fit", model);
  const std::string refused = message_on_other_thread([&] { SharedEvaluation("Module.predict", model); });
  EXPECT_EQ(refused.rfind("Module.predict: the model (or one of its layers) is in use", 0), 0u) << refused;
  EXPECT_TRUE(shared->training);
  EXPECT_EQ(shared->engine_use.shared, 0);
}

// A change from Python (change_model, change_tensor) is refused while a call on
// another thread uses the model, naming that call; the call's own thread may
// change it, and so may anyone once the call has ended.
TEST(ModelUser, AChangeIsRefusedWhileACallOnAnotherThreadUsesTheModel) {
  auto layer = std::make_shared<DenseLayer>(2, 2);
  Holder model;
  model.register_module("fc", layer);
  Tensor* weight = layer->parameters().front();
  Tensor unrelated;
  int changes = 0;
  const auto change = [&] { ++changes; };
  const std::string suffix = " in use by JITGraph.fast_loop on another thread; change it before that call starts "
                             "or after it ends";
  {
    const ExclusiveUse training("JITGraph.fast_loop", model);
    EXPECT_EQ(message_on_other_thread([&] { varnik::core::change_model("Module.register_module", model, false, change); }),
              "Module.register_module: the model (or one of its layers) is" + suffix);
    EXPECT_EQ(message_on_other_thread([&] { varnik::core::change_model("Layer.eval", *layer, true, change); }),
              "Layer.eval: the model (or one of its layers) is" + suffix);
    EXPECT_EQ(message_on_other_thread([&] { varnik::core::change_tensor("Tensor.data", *weight, change); }),
              "Tensor.data: the tensor belongs to a model" + suffix);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(message_on_other_thread([&] { varnik::core::change_tensor("Tensor.data", unrelated, change); }), "");
    varnik::core::change_tensor("Tensor.data", *weight, change);  // the call's own thread
    varnik::core::change_model("Layer.train", model, true, change);
    EXPECT_EQ(changes, 3);
  }
  {
    const SharedEvaluation prediction("Module.predict", model);
    EXPECT_NE(message_on_other_thread([&] { varnik::core::change_model("Layer.train", *layer, true, change); }).find(
                  "in use by Module.predict on another thread"),
              std::string::npos);
  }
  EXPECT_EQ(message_on_other_thread([&] { varnik::core::change_model("Layer.train", model, true, change); }), "");
  EXPECT_EQ(changes, 4);
}
