/*
 * Traces small models with JITGraph and checks that replaying the trace trains and evaluates like
 * fresh recordings, reuses its buffers and refuses misuse. trace_batch comes first in each test:
 * it trains on one batch and leaves the recording that fast_loop and evaluate run again. Replaced
 * global allocation functions count heap use on the calling thread, and a table of models drives
 * the allocation tests. The remaining tests hook a callback into the recording, or try to claim
 * the graph's objects from another thread, to check refusals and the state left after an
 * exception.
 */
#include "core/JITGraph.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/EngineThreads.h"
#include "autograd/Random.h"
#include "core/Adam.h"
#include "core/L2Regularizer.h"
#include "core/MSELoss.h"
#include "core/Module.h"
#include "core/SGD.h"
#include "core/Sequential.h"
#include "core/SoftmaxCrossEntropyLoss.h"
#include "layers/BatchNorm1dLayer.h"
#include "layers/BatchNorm2dLayer.h"
#include "layers/Conv2dLayer.h"
#include "layers/DenseLayer.h"
#include "layers/DropoutLayer.h"
#include "layers/ElementwiseLayer.h"
#include "layers/EmbeddingLayer.h"
#include "layers/GlobalAvgPool2dLayer.h"
#include "layers/AvgPool2dLayer.h"
#include "layers/JoinFunctions.h"
#include "layers/LayerNormLayer.h"
#include "layers/MaxPool2dLayer.h"
#include "layers/MultiHeadAttentionLayer.h"
#include "layers/TensorFunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Counts operator new calls made by the thread that switched counting on; everything
// else passes straight to malloc/free.
namespace {
// Per thread, so allocations that pool threads make while a measurement runs are left out of the
// count.
thread_local bool counting_allocations = false;
std::atomic<long> counted_allocations{0};

void* counted_new(std::size_t size) {
  if (counting_allocations) counted_allocations.fetch_add(1);
  // malloc may return null for a size of zero, whereas operator new must return a usable pointer
  // or throw, so an empty request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replacements hold for the whole test program. The memory comes from malloc, so each
// matching delete form, sized or not, has to hand it to free.
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace varnik::autograd;
using varnik::core::Adam;
using varnik::core::DataLoader;
using varnik::core::ExclusiveUse;
using varnik::core::JITGraph;
using varnik::core::L2Regularizer;
using varnik::core::Layer;
using varnik::core::Loss;
using varnik::core::MSELoss;
using varnik::core::Module;
using varnik::core::Optimizer;
using varnik::core::SGD;
using varnik::core::Sequential;
using varnik::core::SoftmaxCrossEntropyLoss;
using varnik::layers::BatchNorm1dLayer;
using varnik::layers::BatchNorm2dLayer;
using varnik::layers::Conv2dLayer;
using varnik::layers::DenseLayer;
using varnik::layers::DropoutLayer;
using varnik::layers::GlobalAvgPool2dLayer;
using varnik::layers::AvgPool2dLayer;
using varnik::layers::MaxPool2dLayer;
using varnik::layers::ReLULayer;
using varnik::layers::SigmoidLayer;
using varnik::layers::TanhLayer;

namespace {

// Counts for as long as it lives. Measurements can't be nested: an inner one would reset the total
// and switch counting off for the outer one when it ends.
class CountAllocations {
 public:
  CountAllocations() {
    counted_allocations = 0;
    counting_allocations = true;
  }
  // Runs during unwinding too, so a throwing measurement does not leave counting on for later
  // tests.
  ~CountAllocations() { counting_allocations = false; }
  long count() const { return counted_allocations.load(); }
};

// Runs its layers in order and remembers every tensor of the latest forward.
struct Chain : Module {
  // Names follow the position in the chain: l0, l1 and so on. The layer is registered with the
  // module as well as kept in layers, so that the module's parameter and mode functions reach it.
  void add(std::shared_ptr<Layer> layer) {
    layers.push_back(register_module("l" + std::to_string(layers.size()), std::move(layer)));
  }

  Tensor* forward(Tensor* x) override {
    // Starts the list afresh with the input. A chain of n layers leaves n + 1 pointers here, which
    // are owned elsewhere and stay useful only while the tensors of that forward exist.
    seen = {x};
    for (const auto& layer : layers) seen.push_back(x = layer->forward(x));
    return x;
  }

  std::vector<std::shared_ptr<Layer>> layers;
  std::vector<Tensor*> seen;
};

// [x + inner(x) | x]: a skip connection joined to its input, twice as wide.
struct ResidualJoin : Layer {
  explicit ResidualJoin(std::shared_ptr<Layer> inner) : inner(std::move(inner)) {}
  Tensor* forward(Tensor* x) override {
    // The input is used twice, in the sum and as the right half, so its gradient has to gather
    // contributions from both. An input 5 wide comes out 10 wide.
    return varnik::layers::concat({varnik::layers::add(*x, *inner->forward(x)), x});
  }
  // The wrapped layer is a plain member, so its parameters reach the optimizer through this
  // override.
  std::vector<Tensor*> parameters() override { return inner->parameters(); }
  std::shared_ptr<Layer> inner;
};

// A one-block causal language model over rows of 4 token ids below 5: embeddings
// with positions, a pre-norm attention block with a residual add, a gated
// position-wise dense layer through GELU (reshape, mul) and per-token logits.
struct TinyTransformer : Layer {
  static constexpr int kVocab = 5;
  static constexpr int kLength = 4;
  static constexpr int kWidth = 8;
  // For 4 rows of ids, the first reshape gives 16 rows of 8 values, one per token. The head turns
  // them into 16 rows of 5 logits, and the last reshape packs these into 4 rows of 20, so that
  // rows line up with the batch again.
  Tensor* forward(Tensor* ids) override {
    Tensor* h = embed.forward(ids);
    h = varnik::layers::add(*h, *attention.forward(norm.forward(h)));
    Tensor* tokens = varnik::layers::reshape(*h, -1, kWidth);
    // The gate's output passes through GELU and scales the very values it was computed from, so
    // tokens feeds two paths of the recording.
    tokens = varnik::layers::mul(*tokens, *act.forward(gate.forward(tokens)));
    return varnik::layers::reshape(*head.forward(tokens), -1, kLength * kVocab);
  }
  std::vector<Tensor*> parameters() override {
    std::vector<Tensor*> all;
    // Lists the parts in a fixed order, which is the order in which an optimizer meets the
    // tensors. The activation is left out.
    for (Layer* layer : std::initializer_list<Layer*>{&embed, &norm, &attention, &gate, &head}) {
      for (Tensor* t : layer->parameters()) all.push_back(t);
    }
    return all;
  }
  varnik::layers::EmbeddingLayer embed{kVocab, kWidth, kLength};
  varnik::layers::LayerNormLayer norm{kWidth};
  varnik::layers::MultiHeadAttentionLayer attention{kWidth, 2, true};
  DenseLayer gate{kWidth, kWidth};
  varnik::layers::GELULayer act{"none"};
  DenseLayer head{kWidth, kVocab};
};

// Dense-BatchNorm1d-ReLU-Dense, 3 features in, 2 values out.
void add_batch_norm_stack(Chain& chain) {
  chain.add(std::make_shared<DenseLayer>(3, 5));
  chain.add(std::make_shared<BatchNorm1dLayer>(5, 1e-5f, 0.1f));
  chain.add(std::make_shared<ReLULayer>());
  chain.add(std::make_shared<DenseLayer>(5, 2));
}

std::shared_ptr<Chain> make_chain(unsigned seed) {
  // Seeding comes before the layers are built, so two chains made from the same seed start with
  // equal weights. The comparison with a fresh recording depends on this.
  set_seed(seed);
  auto chain = std::make_shared<Chain>();
  add_batch_norm_stack(*chain);
  return chain;
}

Matrix filled(int64_t rows, int64_t cols, float scale) {
  Matrix m(rows, cols);
  // Gives a repeatable spread of both signs without a random generator. The integer part runs -5,
  // -1, 3, -4 for the first four elements, stays within -5 and 5 and repeats after 11 elements.
  for (int64_t k = 0; k < m.size(); ++k) m.data()[k] = scale * static_cast<float>((k * 37) % 11 - 5);
  return m;
}

// The widths fit the batch norm stack: 3 features in and 2 targets out. With a batch size of 4, 10
// rows come out as batches of 4, 4 and 2.
DataLoader make_loader(int64_t rows, uint64_t batch_size) {
  return DataLoader(filled(rows, 3, 0.25f), filled(rows, 2, 0.5f), batch_size, false, false);
}

// Addresses of the value and gradient buffers of some tensors. Two equal snapshots mean that the
// buffers stayed where they were; they say nothing about the contents.
struct Pointers {
  std::vector<const float*> data;
  std::vector<const float*> grad;
  bool operator==(const Pointers&) const = default;
};

Pointers pointers_of(const std::vector<Tensor*>& tensors) {
  Pointers p;
  for (const Tensor* t : tensors) {
    p.data.push_back(t->data.data());
    p.grad.push_back(t->grad.data());
  }
  return p;
}

void expect_equal(const Matrix& a, const Matrix& b) {
  // A failed assertion returns from this helper only, which keeps the loop from reading past a
  // smaller matrix; the calling test carries on. The elements are compared exactly, without a
  // tolerance.
  ASSERT_TRUE(a.same_shape(b));
  for (int64_t k = 0; k < a.size(); ++k) EXPECT_EQ(a.data()[k], b.data()[k]) << "element " << k;
}

// A layer stack shaped like one of the benchmark workloads, at a size that keeps
// the test fast, with the loss and optimiser the workload trains with.
struct ReplayCase {
  const char* name;
  int64_t features;
  int64_t outputs;
  // A plain function pointer, so the lambdas in the table can't capture anything.
  void (*build)(Chain&);
  // False selects mean squared error here, and false in the next field selects SGD.
  bool cross_entropy;
  bool adam;
  bool l2;
  // The training options on: momentum with weight decay, or decoupled weight
  // decay, and gradient clipping; cross-entropy takes class indices.
  bool options = false;
  // Above 0: features are token ids below it, and targets one id per token.
  int64_t vocab = 0;
};

// Found by GoogleTest through argument lookup, so a failure prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

void add_dense_relu_stack(Chain& c, int in, int hidden, int out) {
  c.add(std::make_shared<DenseLayer>(in, hidden));
  c.add(std::make_shared<ReLULayer>());
  c.add(std::make_shared<DenseLayer>(hidden, hidden));
  c.add(std::make_shared<ReLULayer>());
  c.add(std::make_shared<DenseLayer>(hidden, out));
}

// The feature count and the sizes given to the layers must agree, since they are written out
// separately. For images, the features are channels times height times width, flattened into one
// row.
const ReplayCase kReplayCases[] = {
    {"BatchNormMseAdamL2", 3, 2, add_batch_norm_stack, false, true, true},
    {"MlpCrossEntropyAdam", 6, 3, [](Chain& c) { add_dense_relu_stack(c, 6, 8, 3); }, true, true, false},
    {"MlpCrossEntropySgd", 6, 3, [](Chain& c) { add_dense_relu_stack(c, 6, 8, 3); }, true, false, false},
    {"RegressionMseSgd", 4, 1, [](Chain& c) { add_dense_relu_stack(c, 4, 6, 1); }, false, false, false},
    {"NormalisedDropoutCrossEntropyAdam", 6, 3,
     [](Chain& c) {
       c.add(std::make_shared<DenseLayer>(6, 8));
       c.add(std::make_shared<BatchNorm1dLayer>(8, 1e-5f, 0.1f));
       c.add(std::make_shared<ReLULayer>());
       c.add(std::make_shared<DropoutLayer>(0.2f));
       c.add(std::make_shared<DenseLayer>(8, 5));
       c.add(std::make_shared<BatchNorm1dLayer>(5, 1e-5f, 0.1f));
       c.add(std::make_shared<ReLULayer>());
       c.add(std::make_shared<DenseLayer>(5, 3));
     },
     true, true, false},
    {"PaddedConvCrossEntropyAdam", 16, 3,
     [](Chain& c) {
       // A 3 by 3 kernel with stride 1 and padding 1 keeps the size: (4 + 2 - 3) / 1 + 1 = 4. The
       // dense layer therefore sees 3 channels of 4 by 4.
       c.add(std::make_shared<Conv2dLayer>(1, 2, 4, 4, 3, 1, 1));
       c.add(std::make_shared<ReLULayer>());
       c.add(std::make_shared<Conv2dLayer>(2, 3, 4, 4, 3, 1, 1));
       c.add(std::make_shared<ReLULayer>());
       c.add(std::make_shared<DenseLayer>(3 * 4 * 4, 3));
     },
     true, true, false},
    {"UnpaddedConvCrossEntropySgd", 36, 3,
     [](Chain& c) {
       // Without padding each convolution takes 2 off both sides: 6 becomes 4, then 2, which
       // leaves 3 * 2 * 2 inputs for the dense layer.
       c.add(std::make_shared<Conv2dLayer>(1, 2, 6, 6, 3, 1, 0));
       c.add(std::make_shared<ReLULayer>());
       c.add(std::make_shared<Conv2dLayer>(2, 3, 4, 4, 3, 1, 0));
       c.add(std::make_shared<ReLULayer>());
       c.add(std::make_shared<DenseLayer>(3 * 2 * 2, 3));
     },
     true, false, false},
    {"PooledConvCrossEntropyAdam", 36, 3,
     [](Chain& c) {
       c.add(std::make_shared<Conv2dLayer>(1, 2, 6, 6, 3, 1, 1));
       // The max pool halves 6 by 6 to 3 by 3. The average pool below overlaps its windows and
       // pads by 1, so it grows the image: (3 + 2 - 2) / 1 + 1 = 4.
       c.add(std::make_shared<MaxPool2dLayer>(2, 6, 6, 2, std::nullopt, 0));
       c.add(std::make_shared<ReLULayer>());
       c.add(std::make_shared<AvgPool2dLayer>(2, 3, 3, 2, 1, 1));
       c.add(std::make_shared<DenseLayer>(2 * 4 * 4, 3));
     },
     true, true, false},
    {"InferredSizesSequentialBatchNorm2dCrossEntropyAdam", 36, 3,
     [](Chain& c) {
       // Heights and widths are left open here and have to follow from the 36 features, a 6 by 6
       // image. Pooling brings it to 3 by 3 and, inside the nested Sequential, to 2 by 2. Global
       // pooling then leaves one value per channel, so the last dense layer has 3 inputs to
       // discover.
       c.add(std::make_shared<Conv2dLayer>(1, 2, std::nullopt, std::nullopt, 3, 1, 1));
       c.add(std::make_shared<BatchNorm2dLayer>(2, 1e-5f, 0.1f));
       c.add(std::make_shared<MaxPool2dLayer>(2, std::nullopt, std::nullopt, 2, std::nullopt, 0));
       c.add(std::make_shared<Sequential>(std::vector<std::shared_ptr<Layer>>{
           std::make_shared<Conv2dLayer>(2, 3, std::nullopt, std::nullopt, 3, 1, 1),
           std::make_shared<BatchNorm2dLayer>(3, 1e-5f, 0.1f), std::make_shared<ReLULayer>(),
           std::make_shared<AvgPool2dLayer>(3, std::nullopt, std::nullopt, 2, std::nullopt, 1)}));
       c.add(std::make_shared<GlobalAvgPool2dLayer>(3));
       c.add(std::make_shared<DenseLayer>(std::nullopt, 3));
     },
     true, true, false},
    {"ResidualConcatMseSgd", 4, 1,
     [](Chain& c) {
       // Each join doubles the width: 5 becomes 10, then 20, which is what the final dense layer
       // expects.
       c.add(std::make_shared<DenseLayer>(4, 5));
       c.add(std::make_shared<ResidualJoin>(std::make_shared<DenseLayer>(5, 5)));
       c.add(std::make_shared<TanhLayer>());
       c.add(std::make_shared<ResidualJoin>(std::make_shared<SigmoidLayer>()));
       c.add(std::make_shared<DenseLayer>(20, 1));
     },
     false, false, false},
    {"BatchNormMseAdamWClipped", 3, 2, add_batch_norm_stack, false, true, true, true},
    {"MlpIndexCrossEntropySgdMomentumClipped", 6, 3, [](Chain& c) { add_dense_relu_stack(c, 6, 8, 3); }, true,
     false, false, true},
    {"MlpIndexCrossEntropyAdamClipped", 6, 3, [](Chain& c) { add_dense_relu_stack(c, 6, 8, 3); }, true, true,
     false, true},
    {"TransformerPerTokenCrossEntropyAdamWClipped", TinyTransformer::kLength, TinyTransformer::kLength,
     [](Chain& c) { c.add(std::make_shared<TinyTransformer>()); }, true, true, false, true, TinyTransformer::kVocab},
};

Matrix token_ids(int64_t rows, int64_t cols, int64_t vocab, int64_t shift) {
  Matrix m(rows, cols);
  // With a vocabulary of 5 and no shift the ids run 0, 3, 1, 4, 2. A shift of 1 gives 1, 4, 2, 0,
  // 3, so the target is the input id plus one, modulo 5: a relation the model can learn.
  for (int64_t k = 0; k < m.size(); ++k) m.data()[k] = static_cast<float>((k * 3 + shift) % vocab);
  return m;
}

// One-hot class rows (or class indices) for cross-entropy, spread values for regression.
DataLoader case_loader(const ReplayCase& c, int64_t rows, bool shuffle) {
  // Comes first because the token case also sets cross_entropy and options, and would otherwise
  // get a single class index per row.
  if (c.vocab > 0) {
    return DataLoader(token_ids(rows, c.features, c.vocab, 0), token_ids(rows, c.outputs, c.vocab, 1), 4, shuffle,
                      false);
  }
  Matrix targets = filled(rows, c.outputs, 0.5f);
  if (c.cross_entropy && c.options) {
    targets = Matrix(rows, 1);
    // For 3 classes the labels run 1, 0, 2 and repeat, so every class turns up and each index
    // stays below the number of outputs.
    for (int64_t r = 0; r < rows; ++r) targets(r, 0) = static_cast<float>((2 * r + 1) % c.outputs);
  } else if (c.cross_entropy) {
    // The regression values must be cleared first, so that each row holds a single 1.
    targets.set_zero();
    for (int64_t r = 0; r < rows; ++r) targets(r, (2 * r + 1) % c.outputs) = 1.0f;
  }
  return DataLoader(filled(rows, c.features, 0.25f), std::move(targets), 4, shuffle, false);
}

// Collects the addresses of the state the optimizer keeps between steps, so that a reallocated
// moment or momentum buffer shows up as a changed address. It builds a vector, so call it outside
// a counted region.
std::vector<const float*> optimizer_storage(const Optimizer& optimizer) {
  std::vector<const float*> storage;
  if (const auto* adam = dynamic_cast<const Adam*>(&optimizer)) {
    for (const Matrix& m : adam->first_moments()) storage.push_back(m.data());
    for (const Matrix& m : adam->second_moments()) storage.push_back(m.data());
  }
  if (const auto* sgd = dynamic_cast<const SGD*>(&optimizer)) {
    for (const Matrix& b : sgd->momentum_buffers()) storage.push_back(b.data());
  }
  return storage;
}

long allocations_during(const std::function<void()>& work) {
  // The caller has already built the std::function by now, so its own storage is not counted. The
  // total is read before the counter is destroyed.
  CountAllocations counter;
  work();
  return counter.count();
}

bool any_differs(const Matrix& a, const Matrix& b) {
  // A change of shape counts as a difference and also keeps the loop within both buffers.
  if (!a.same_shape(b)) return true;
  for (int64_t k = 0; k < a.size(); ++k) {
    if (a.data()[k] != b.data()[k]) return true;
  }
  return false;
}

std::map<std::string, Matrix> persistent_values(Module& model) {
  std::map<std::string, Matrix> values;
  // Stores the matrices themselves rather than pointers to the tensors, so the map can serve as a
  // snapshot to compare with later values.
  for (const auto& [name, tensor] : model.named_parameters()) values.emplace(name, tensor->data);
  return values;
}

// The convolutions split their batch into a block per engine thread and keep
// scratch per block; two threads make that scratch part of what is counted. Only
// the calling thread's allocations are counted: the ops allocate nothing inside
// their pool tasks.
class JITGraphReplayAllocation : public ::testing::TestWithParam<ReplayCase> {
 protected:
  void SetUp() override {
    const ReplayCase& c = GetParam();
    // Remembered before it is changed, because the thread count outlives the fixture and TearDown
    // has to put it back.
    saved_threads_ = engine_threads();
    set_engine_threads(2);
    // Has to come before the layers are built for each test to start from the same weights.
    set_seed(1);
    model_ = std::make_shared<Chain>();
    c.build(*model_);
    if (c.adam && c.options) {
      optimizer_ = std::make_shared<Adam>(0.01f, 0.9f, 0.999f, 1e-8f, 0.01f, true);
    } else if (c.adam) {
      optimizer_ = std::make_shared<Adam>(0.01f);
    } else {
      optimizer_ = std::make_shared<SGD>(0.05f, c.options ? 0.9f : 0.0f, c.options, c.options ? 0.01f : 0.0f);
    }
    std::shared_ptr<Loss> loss = std::make_shared<MSELoss>();
    if (c.cross_entropy) loss = std::make_shared<SoftmaxCrossEntropyLoss>(c.options);
    // A bound below the gradients' norm, so that every step scales them.
    const std::optional<float> clip = c.options ? std::optional<float>(1e-3f) : std::nullopt;
    graph_ = std::make_unique<JITGraph>(model_, optimizer_, loss,
                                        c.l2 ? std::make_shared<L2Regularizer>(0.01f) : nullptr, clip);
  }
  // GoogleTest calls this after a failed assertion in the test body too, so the thread setting
  // does not leak into other tests.
  void TearDown() override { set_engine_threads(saved_threads_); }

  std::shared_ptr<Chain> model_;
  std::shared_ptr<Optimizer> optimizer_;
  std::unique_ptr<JITGraph> graph_;

 private:
  int saved_threads_ = 1;
};

}  // namespace

// Equal shapes reuse everything from the first replay on.
TEST_P(JITGraphReplayAllocation, TrainingReplaysWithEqualShapesReuseEveryTensorAndAllocateNothing) {
  // 12 rows in batches of 4 give three batches of equal shape. The trace uses up the first, so the
  // first fast_loop below runs two and, after the reset, the second runs three.
  DataLoader even = case_loader(GetParam(), 12, false);
  graph_->trace_batch(even);

  EXPECT_THROW(get_active_tape(), std::runtime_error);  // the trace left no active tape behind
  const std::vector<Tensor*> traced = model_->seen;
  // Taken after the trace, once the buffers exist, and before counting starts, since building
  // these lists allocates.
  const Pointers traced_storage = pointers_of(traced);
  const Pointers parameter_storage = pointers_of(model_->parameters());
  const std::vector<const float*> state_storage = optimizer_storage(*optimizer_);
  const Matrix traced_weights = model_->parameters().front()->data;

  std::pair<float, uint64_t> result;
  EXPECT_EQ(allocations_during([&] {
              result = graph_->fast_loop(even);
              even.reset();
              result = graph_->fast_loop(even);
            }),
            0);
  EXPECT_EQ(result.second, 3u);
  EXPECT_TRUE(std::isfinite(result.first));
  EXPECT_TRUE(pointers_of(traced) == traced_storage);
  EXPECT_TRUE(pointers_of(model_->parameters()) == parameter_storage);
  EXPECT_EQ(optimizer_storage(*optimizer_), state_storage);
  // Guards against a replay that passes the checks above by doing nothing.
  EXPECT_TRUE(any_differs(model_->parameters().front()->data, traced_weights));  // the replays trained
}

// A short last batch (4, 4, ..., 2 rows) changes shapes twice per epoch, and storage
// follows the shape, so those changes may allocate; the batches in between must
// not: an epoch of seven batches allocates exactly what an epoch of three does.
TEST_P(JITGraphReplayAllocation, TrainingReplaysAllocateOnlyWhereTheBatchShapeChanges) {
  DataLoader even = case_loader(GetParam(), 12, false);
  DataLoader three_batches = case_loader(GetParam(), 10, true);
  DataLoader seven_batches = case_loader(GetParam(), 26, true);
  graph_->trace_batch(even);
  // A warm-up epoch for both loaders. Each ends on its short batch of 2 rows, so the graph enters
  // both measured epochs in the same shape and each of them sees one change from 2 to 4 rows and
  // one from 4 to 2.
  for (DataLoader* loader : {&three_batches, &seven_batches}) {
    graph_->fast_loop(*loader);
    loader->reset();
  }

  std::pair<float, uint64_t> three;
  std::pair<float, uint64_t> seven;
  const long three_count = allocations_during([&] { three = graph_->fast_loop(three_batches); });
  const long seven_count = allocations_during([&] { seven = graph_->fast_loop(seven_batches); });
  EXPECT_EQ(three.second, 3u);
  EXPECT_EQ(seven.second, 7u);
  EXPECT_TRUE(std::isfinite(seven.first));
  // The longer epoch has four more full batches, so even one allocation per batch would make the
  // counts differ by 4.
  EXPECT_EQ(seven_count, three_count);
}

// Evaluation replays the forward only, in evaluation mode, and changes nothing the
// model keeps.
TEST_P(JITGraphReplayAllocation, EvaluationReplaysAllocateNothingPerBatchAndChangeNoWeights) {
  DataLoader even = case_loader(GetParam(), 12, false);
  DataLoader three_batches = case_loader(GetParam(), 10, false);
  DataLoader seven_batches = case_loader(GetParam(), 26, false);
  graph_->trace_batch(even);
  const Pointers traced_storage = pointers_of(model_->seen);
  const std::map<std::string, Matrix> trained = persistent_values(*model_);

  // The trace has used one batch; the reset lets evaluation run over all three.
  even.reset();
  EXPECT_EQ(allocations_during([&] { graph_->evaluate(even); }), 0);
  EXPECT_TRUE(pointers_of(model_->seen) == traced_storage);

  // As in the training test, these runs leave the graph at the short batch shape, so both measured
  // runs below begin with the same change of shape.
  graph_->evaluate(three_batches);
  graph_->evaluate(seven_batches);
  three_batches.reset();
  seven_batches.reset();
  float loss = 0.0f;
  const long three_count = allocations_during([&] { graph_->evaluate(three_batches); });
  const long seven_count = allocations_during([&] { loss = graph_->evaluate(seven_batches); });
  EXPECT_EQ(seven_count, three_count);
  EXPECT_TRUE(std::isfinite(loss));
  for (const auto& [name, values] : persistent_values(*model_)) {
    SCOPED_TRACE(name);
    expect_equal(values, trained.at(name));  // running statistics included
  }
}

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(BenchmarkShapedModels, JITGraphReplayAllocation, ::testing::ValuesIn(kReplayCases),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// Every batch recorded afresh on its own tape, exactly as a first trace would do it.
TEST(JITGraphReplay, EqualsAFreshRecordingOfEveryBatch) {
  auto replayed = make_chain(3);
  auto fresh = make_chain(3);
  auto replay_adam = std::make_shared<Adam>(0.05f);
  JITGraph graph(replayed, replay_adam, std::make_shared<MSELoss>(), std::make_shared<L2Regularizer>(0.02f));
  DataLoader loader = make_loader(10, 4);  // 4, 4 and a short 2

  Adam adam(0.05f);
  MSELoss loss;
  L2Regularizer l2(0.02f);
  const std::vector<Tensor*> params = fresh->parameters();
  adam.set_parameters(params);
  DataLoader fresh_loader = make_loader(10, 4);
  auto fresh_step = [&] {
    // The gradients still hold the last step's values, and the backward pass would add to them.
    for (Tensor* p : params) p->grad.set_zero();
    auto tape = std::make_shared<Tape>(true);
    // Makes the new tape the one that layers record on. It is declared after the tape, so it is
    // destroyed first and never refers to a tape that is gone.
    ActiveTapeScope scope(*tape);
    Matrix features;
    Matrix targets;
    fresh_loader.next_batch(features, targets);
    Tensor* input = tape->push_tensor(features, false);
    Tensor* target = tape->push_tensor(targets, false);
    Tensor* prediction = fresh->forward(input);
    float value = loss.forward(prediction, target);
    // The loss puts its gradient on the prediction, and the tape then carries it back to the
    // parameters. The penalty must add its share before the optimizer steps, or the update would
    // miss it.
    loss.backward();
    tape->backward();
    value = l2.apply(params) + value;
    adam.step();
    return value;
  };

  // Both sides train on their first batch here, so the comparison starts in step.
  EXPECT_EQ(graph.trace_batch(loader), fresh_step());
  for (int pass = 0; pass < 3; ++pass) {
    const auto [sum, count] = graph.fast_loop(loader);
    float fresh_sum = 0.0f;
    for (uint64_t b = 0; b < count; ++b) fresh_sum = fresh_step() + fresh_sum;
    EXPECT_EQ(sum, fresh_sum);
    // The trace took the first of three batches, so the first pass has two left. Later passes
    // follow a reset and see all three.
    EXPECT_EQ(count, pass == 0 ? 2u : 3u);
    loader.reset();
    fresh_loader.reset();
  }
  const auto replayed_named = replayed->named_parameters();
  const auto fresh_named = fresh->named_parameters();
  for (const auto& [name, tensor] : replayed_named) {
    SCOPED_TRACE(name);
    expect_equal(tensor->data, fresh_named.at(name)->data);  // running statistics included
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Equal weights alone could hide a drift in the optimizer's state that only later steps would
    // show.
    expect_equal(replay_adam->second_moments()[i], adam.second_moments()[i]);
  }
}

namespace {

// An op that runs a callback in its forward; the layer records it and passes its
// input through.
struct CallbackOp : Op {
  // Keeps a pointer to the layer's callback instead of a copy, so a test can set or clear the
  // callback after the trace and the recorded op picks it up. The layer must outlive the
  // recording.
  explicit CallbackOp(std::function<void()>* callback) : callback(callback) {}
  void forward() override {
    if (*callback) (*callback)();
  }
  // The layer returns its input tensor itself, so there is no gradient to pass on.
  void backward() override {}
  std::function<void()>* callback;
};

struct CallbackLayer : Layer {
  Tensor* forward(Tensor* input) override {
    auto op = std::make_shared<CallbackOp>(&callback);
    // Runs once before being recorded, as the first forward. The callback is still empty during
    // the trace in these tests, so nothing happens yet.
    op->forward();
    get_active_tape()->record_op(op);
    return input;
  }
  std::function<void()> callback;
};

}  // namespace

TEST(JITGraphReentry, AnOpCallingBackIntoItsGraphDuringReplayIsRefused) {
  auto model = make_chain(4);
  auto hook = std::make_shared<CallbackLayer>();
  model->add(hook);
  JITGraph graph(model, std::make_shared<SGD>(0.1f), std::make_shared<MSELoss>(), nullptr);
  DataLoader loader = make_loader(8, 4);
  graph.trace_batch(loader);

  DataLoader other = make_loader(8, 4);
  // Entry points of the same graph, each called from inside a running replay. They use a second
  // loader, so the refusal can't come from the loader already in use.
  std::vector<std::function<void()>> reentries = {
      [&] { graph.trace_batch(other); },
      [&] { graph.fast_loop(other); },
      [&] { graph.evaluate(other); },
      [&] { graph.fast_fit(other, nullptr, 1, 1e-4f, 10, false); },
      [&] { graph.set_scheduler(nullptr); },
  };
  for (const auto& reentry : reentries) {
    hook->callback = reentry;
    // The previous round was cut short in the middle of an epoch, so the loader starts over to
    // give the replay a batch on which to reach the callback.
    loader.reset();
    try {
      graph.fast_loop(loader);
      ADD_FAILURE() << "the re-entry was not refused";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("the graph is already running"), std::string::npos) << error.what();
    }
  }
  hook->callback = nullptr;
  loader.reset();
  // 8 rows in batches of 4: the full epoch runs.
  EXPECT_EQ(graph.fast_loop(loader).second, 2u);  // the refusal left the graph usable
}

// The bindings release the interpreter lock in `claimed`: by then the call must
// hold the graph, the model, the loss, the optimizer and the loaders, so that no
// other thread can take one of them between the release and the work.
TEST(JITGraphClaims, ClaimedRunsOnceTheCallHoldsEveryObjectItUses) {
  auto model = make_chain(6);
  auto loss = std::make_shared<MSELoss>();
  JITGraph graph(model, std::make_shared<SGD>(0.1f), loss, nullptr);
  DataLoader loader = make_loader(8, 4);
  DataLoader validation = make_loader(8, 4);
  graph.trace_batch(loader);

  std::vector<std::string> refused;
  const auto try_on_other_thread = [&](const std::function<void()>& call) {
    // Use by the same thread may nest, so only another thread can show that an object is held. The
    // join makes the attempts run one at a time, which keeps the order of refused fixed and spares
    // it a lock.
    std::thread([&] {
      try {
        call();
        refused.push_back("");
      } catch (const std::runtime_error& error) {
        refused.push_back(error.what());
      }
    }).join();
  };
  const auto claimed = [&] {
    try_on_other_thread([&] { graph.set_scheduler(nullptr); });
    try_on_other_thread([&] { model->save_weights("unused"); });
    try_on_other_thread([&] { ExclusiveUse("other", {}, {&loss->engine_use, "the loss"}); });
    try_on_other_thread([&] { ExclusiveUse("other", {}, {&loader.engine_use, "the data loader"}); });
  };
  loader.reset();
  graph.fast_loop(loader, claimed);
  graph.evaluate(loader, nullptr, claimed);
  // The third call that runs claimed, after which refused holds 3 * 4 = 12 entries. The attempt
  // below runs once fast_fit has returned and adds the thirteenth, the one that must succeed.
  graph.fast_fit(loader, &validation, 1, 1e-4f, 10, false, {}, {}, claimed);
  try_on_other_thread([&] { ExclusiveUse("other", {}, {&validation.engine_use, "the validation loader"}); });
  ASSERT_EQ(refused.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_NE(refused[i], "") << i;
  EXPECT_EQ(refused[12], "");  // all given back
}

TEST(JITGraphEvaluate, RestoresTrainingModeWhenAReplayedOpThrows) {
  auto model = make_chain(5);
  auto hook = std::make_shared<CallbackLayer>();
  model->add(hook);
  JITGraph graph(model, std::make_shared<SGD>(0.1f), std::make_shared<MSELoss>(), nullptr);
  DataLoader loader = make_loader(8, 4);
  graph.trace_batch(loader);

  bool saw_eval_mode = false;
  hook->callback = [&] {
    // Looks at the model and at its batch norm layer, so the mode is checked below the top level
    // as well.
    saw_eval_mode = !model->training && !model->layers[1]->training;
    throw std::runtime_error("op failed");
  };
  // With the flags already off, the training mode expected below can only come from evaluate
  // itself: it ends by switching training on, even when the model came in evaluation mode.
  model->eval();
  loader.reset();
  EXPECT_THROW(graph.evaluate(loader), std::runtime_error);
  EXPECT_TRUE(saw_eval_mode);
  EXPECT_TRUE(model->training);
  EXPECT_TRUE(model->layers[1]->training);
  hook->callback = nullptr;
  loader.reset();
  EXPECT_NO_THROW(graph.evaluate(loader));
}

namespace {

// Returns a tensor that is not an output of the traced tape.
struct ForeignOutput : Layer {
  Tensor* forward(Tensor* input) override {
    (void)input;
    // The shape matches a batch of 4 rows with 2 targets, so only the tensor's origin can be the
    // reason for a refusal. Without a foreign tape the result is null, which covers the other
    // case.
    return foreign ? foreign->alloc_tensor(4, 2) : nullptr;
  }
  std::shared_ptr<Tape> foreign;
};

}  // namespace

TEST(JITGraphTrace, RefusesAPredictionOutsideTheTracedTape) {
  for (bool null_output : {true, false}) {
    SCOPED_TRACE(null_output ? "null" : "foreign tape");
    auto model = std::make_shared<ForeignOutput>();
    if (!null_output) model->foreign = std::make_shared<Tape>(true);
    JITGraph graph(model, std::make_shared<SGD>(0.1f), std::make_shared<MSELoss>(), nullptr);
    DataLoader loader = make_loader(8, 4);
    try {
      graph.trace_batch(loader);
      ADD_FAILURE() << "the prediction was not refused";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(),
                   "JITGraph.trace_batch: the model's forward must return a tensor of the traced tape");
    }
    // The refused trace must not stay active, and it leaves no recording behind, so fast_loop has
    // nothing to replay and throws.
    EXPECT_THROW(get_active_tape(), std::runtime_error);
    EXPECT_THROW(graph.fast_loop(loader), std::runtime_error);
  }
}
