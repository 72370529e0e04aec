#include "core/Module.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ElementBlocks.h"
#include "autograd/MissingArgument.h"
#include "autograd/Tape.h"
#include "core/ExclusiveUse.h"
#include "core/SharedEvaluation.h"
#include "core/WeightsFile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnik::core {

using autograd::ActiveTapeScope;
using autograd::Tape;

std::shared_ptr<Layer> Module::register_module(std::string name, std::shared_ptr<Layer> layer) {
  if (!layer) throw autograd::MissingArgument("Module.register_module: layer must be a Layer, got None");
  const auto* child_module = dynamic_cast<const Module*>(layer.get());
  if (child_module != nullptr && child_module->reaches(this)) {
    throw std::invalid_argument(
        "Module.register_module: a module cannot be registered inside itself or its descendants");
  }
  children_.push_back({std::move(name), layer});
  return layer;
}

namespace {

// Where a walk of the tree stands: a module, its next child to visit, and the
// name of the child through which the walk entered it (null for the root).
struct Frame {
  const Module* module;
  std::size_t next;
  const std::string* name;
};

// The walk's stack: in place up to a depth that ordinary models never reach, so
// that walking them allocates nothing (the claims of the training loop walk the
// tree), and on the heap below that.
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const Frame& operator[](std::size_t i) const { return i < kInPlace ? in_place_[i] : deeper_[i - kInPlace]; }
  Frame& top() { return size_ <= kInPlace ? in_place_[size_ - 1] : deeper_.back(); }
  void push(const Frame& frame) {
    if (size_ < kInPlace) {
      in_place_[size_] = frame;
    } else {
      deeper_.push_back(frame);
    }
    ++size_;
  }
  void pop() {
    --size_;
    if (size_ >= kInPlace) deeper_.pop_back();
  }
  // The names of the modules entered below the root, each followed by ".".
  std::string prefix() const {
    std::string joined;
    for (std::size_t i = 1; i < size_; ++i) {
      joined += *(*this)[i].name;
      joined += '.';
    }
    return joined;
  }

 private:
  static constexpr std::size_t kInPlace = 32;
  std::array<Frame, kInPlace> in_place_{};
  std::vector<Frame> deeper_;
  std::size_t size_ = 0;
};

const Module* as_module(const Layer* layer) { return dynamic_cast<const Module*>(layer); }

// Calls visit(child, stack) for every child of root and of the modules under it,
// depth first in registration order, without recursion: a model may nest deeper
// than the C stack allows. The stack holds the modules above the child.
template <typename Visit>
void walk(const Module& root, Visit visit) {
  FrameStack stack;
  stack.push({&root, 0, nullptr});
  while (!stack.empty()) {
    Frame& frame = stack.top();
    if (frame.next == frame.module->children().size()) {
      stack.pop();
      continue;
    }
    const Module::Child& child = frame.module->children()[frame.next++];
    visit(child, stack);
    if (const Module* module = as_module(child.layer.get())) stack.push({module, 0, &child.name});
  }
}

}  // namespace

Module::~Module() {
  // A child whose last owner is this module dies here. A module among them hands
  // its children over first, so that a deep tree is freed without recursion.
  std::vector<std::shared_ptr<Layer>> dying;
  for (Child& child : children_) dying.push_back(std::move(child.layer));
  children_.clear();
  while (!dying.empty()) {
    std::shared_ptr<Layer> layer = std::move(dying.back());
    dying.pop_back();
    auto* module = dynamic_cast<Module*>(layer.get());
    if (module == nullptr || layer.use_count() != 1) continue;
    for (Child& child : module->children_) dying.push_back(std::move(child.layer));
    module->children_.clear();
  }
}

bool Module::reaches(const Layer* target) const {
  bool found = target == this;
  walk(*this, [&](const Child& child, const FrameStack&) { found = found || child.layer.get() == target; });
  return found;
}

std::vector<Tensor*> Module::parameters() {
  std::vector<Tensor*> result;
  walk(*this, [&](const Child& child, const FrameStack&) {
    if (as_module(child.layer.get()) != nullptr) return;
    std::vector<Tensor*> own = child.layer->parameters();
    result.insert(result.end(), own.begin(), own.end());
  });
  return result;
}

std::map<std::string, Tensor*> Module::named_parameters() {
  // Later children win on equal keys, in the order of the walk.
  std::map<std::string, Tensor*> result;
  walk(*this, [&](const Child& child, const FrameStack& stack) {
    if (as_module(child.layer.get()) != nullptr) return;
    const std::string prefix = stack.prefix();
    for (const auto& [key, tensor] : child.layer->named_parameters()) {
      result.insert_or_assign(prefix + child.name + "." + key, tensor);
    }
  });
  return result;
}

bool Module::built() const {
  bool all = true;
  walk(*this, [&](const Child& child, const FrameStack&) {
    if (as_module(child.layer.get()) == nullptr) all = all && child.layer->built();
  });
  return all;
}

void Module::require_built(const Layer& layer, const char* who) {
  if (layer.built()) return;
  throw std::runtime_error(std::string(who) +
                           ": the model is not built yet: a layer whose input width is left to its first input "
                           "has no weights until then; run a forward (a prediction or a trace) first");
}

void Module::collect_layers(std::vector<Layer*>& out) {
  out.push_back(this);
  walk(*this, [&](const Child& child, const FrameStack&) {
    if (as_module(child.layer.get()) != nullptr) {
      out.push_back(child.layer.get());
    } else {
      child.layer->collect_layers(out);
    }
  });
}

void Module::train(bool mode) {
  training = mode;
  walk(*this, [&](const Child& child, const FrameStack&) {
    if (as_module(child.layer.get()) != nullptr) {
      child.layer->training = mode;
    } else {
      child.layer->train(mode);
    }
  });
}

namespace {

// The output's values: its very storage when no one else can reach the tape (the
// slot is then refilled by the next prediction), a copy otherwise.
Matrix output_values(const std::shared_ptr<Tape>& tape, Tensor& output) {
  if (tape.use_count() == 1 && tape->owns(&output)) return std::move(output.data);
  return output.data;
}

}  // namespace

Tensor& Module::forward_rows(Tape& tape, const Eigen::Ref<const RowMatrixXf>& rows) {
  ActiveTapeScope scope(tape);
  Tensor* input = tape.alloc_tensor(autograd::arena_extent(rows.rows()), autograd::arena_extent(rows.cols()), false);
  // The copy of a large input is shared out among the engine threads by rows.
  autograd::MatrixMap values = input->data.map();
  autograd::for_element_blocks(rows.rows(), autograd::min_light_rows(rows.cols()), [&](int64_t begin, int64_t end) {
    values.middleRows(begin, end - begin) = rows.middleRows(begin, end - begin);
  });
  Tensor* output = forward(input);
  if (output == nullptr) throw std::runtime_error("Module.predict: forward returned no tensor");
  return *output;
}

namespace {

// Rows per chunk that keep a chunk's intermediates within the bound, given what
// probe_rows rows took.
int64_t rows_within_bound(std::size_t probe_bytes, int64_t probe_rows) {
  const std::size_t per_row = std::max<std::size_t>(1, probe_bytes / static_cast<std::size_t>(probe_rows));
  return static_cast<int64_t>(std::max<std::size_t>(1, Module::kPredictionChunkBytes / per_row));
}

void require_row_per_row(const Tensor& output, int64_t rows) {
  if (output.data.rows() == rows) return;
  throw std::invalid_argument("Module.predict: forward returned " + std::to_string(output.data.rows()) +
                              " rows for " + std::to_string(rows) +
                              " input rows, so the input cannot be predicted in chunks; pass batch_size=len(X) "
                              "to run it as one batch");
}

}  // namespace

Matrix Module::predict(const Eigen::Ref<const RowMatrixXf>& X, std::optional<int64_t> batch_size,
                       const OnClaimed& claimed) {
  if (batch_size && *batch_size < 1) {
    throw std::invalid_argument("Module.predict: batch_size must be at least 1 or None, got " +
                                std::to_string(*batch_size));
  }
  const SharedEvaluation evaluation("Module.predict", *this);
  if (claimed) claimed();
  const int64_t total = X.rows();
  int64_t chunk = batch_size ? *batch_size : std::min(total, kPredictionProbeRows);
  // Shared ownership: a tensor handed to Python during forward keeps the tape alive.
  std::shared_ptr<Tape> tape = prediction_tapes_.take();
  if (chunk >= total) {
    Matrix result = output_values(tape, forward_rows(*tape, X));
    prediction_tapes_.give_back(std::move(tape));
    return result;
  }
  Matrix result;
  for (int64_t start = 0; start < total;) {
    const int64_t rows = std::min(chunk, total - start);
    const Tensor& output = forward_rows(*tape, X.middleRows(start, rows));
    require_row_per_row(output, rows);
    if (start == 0) {
      result.resize(total, output.data.cols());
      if (!batch_size) chunk = rows_within_bound(tape->used_bytes(), rows);
    } else if (output.data.cols() != result.cols()) {
      throw std::invalid_argument("Module.predict: forward returned " + std::to_string(output.data.cols()) +
                                  " columns for rows from " + std::to_string(start) + " on, " +
                                  std::to_string(result.cols()) + " before");
    }
    result.map().middleRows(start, rows) = output.data.map();
    start += rows;
    // Back to the pool and out again: rewound for the next chunk, or a fresh tape
    // if Python kept a tensor of this one.
    prediction_tapes_.give_back(std::move(tape));
    tape = prediction_tapes_.take();
  }
  prediction_tapes_.give_back(std::move(tape));
  return result;
}

int64_t Module::count_parameters(Layer& layer, const char* who) {
  require_built(layer, who);
  std::vector<Tensor*> tensors = layer.parameters();
  std::sort(tensors.begin(), tensors.end());
  tensors.erase(std::unique(tensors.begin(), tensors.end()), tensors.end());
  int64_t count = 0;
  for (const Tensor* t : tensors) count += t->data.size();
  return count;
}

void Module::save_weights(const std::string& filepath, const OnClaimed& claimed) {
  const ExclusiveUse use("Module.save_weights", *this);
  require_built(*this, "Module.save_weights");
  if (claimed) claimed();
  save_weights_file(filepath, named_parameters());
}

WeightsMismatch Module::load_weights(const std::string& filepath, bool strict, const OnClaimed& claimed) {
  const ExclusiveUse use("Module.load_weights", *this);
  require_built(*this, "Module.load_weights");
  if (claimed) claimed();
  return load_weights_file(filepath, named_parameters(), strict ? WeightsMatching::strict : WeightsMatching::tolerant);
}

void Module::load_state_dict(const std::map<std::string, Matrix>& values, bool strict) {
  const ExclusiveUse use("Module.load_state_dict", *this);
  stage_weights(values, named_parameters(), strict ? WeightsMatching::strict : WeightsMatching::tolerant).apply();
}

}  // namespace varnik::core
