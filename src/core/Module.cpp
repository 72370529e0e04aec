#include "core/Module.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/MissingArgument.h"
#include "autograd/Tape.h"
#include "core/ExclusiveUse.h"
#include "core/SharedEvaluation.h"
#include "core/WeightsFile.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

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

bool Module::reaches(const Layer* target) const {
  if (target == this) return true;
  for (const Child& child : children_) {
    if (child.layer.get() == target) return true;
    const auto* child_module = dynamic_cast<const Module*>(child.layer.get());
    if (child_module != nullptr && child_module->reaches(target)) return true;
  }
  return false;
}

std::vector<Tensor*> Module::parameters() {
  std::vector<Tensor*> result;
  for (const Child& child : children_) {
    std::vector<Tensor*> own = child.layer->parameters();
    result.insert(result.end(), own.begin(), own.end());
  }
  return result;
}

std::map<std::string, Tensor*> Module::named_parameters() {
  std::map<std::string, Tensor*> result;
  for (const Child& child : children_) {
    for (const auto& [key, tensor] : child.layer->named_parameters()) {
      result.insert_or_assign(child.name + "." + key, tensor);
    }
  }
  return result;
}

void Module::collect_layers(std::vector<Layer*>& out) {
  out.push_back(this);
  for (const Child& child : children_) child.layer->collect_layers(out);
}

void Module::train(bool mode) {
  training = mode;
  for (const Child& child : children_) child.layer->train(mode);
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
  input->data.map() = rows;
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

Matrix Module::predict(const Eigen::Ref<const RowMatrixXf>& X, std::optional<int64_t> batch_size) {
  if (batch_size && *batch_size < 1) {
    throw std::invalid_argument("Module.predict: batch_size must be at least 1 or None, got " +
                                std::to_string(*batch_size));
  }
  const SharedEvaluation evaluation("Module.predict", *this);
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

int64_t Module::count_parameters(Layer& layer) {
  std::vector<Tensor*> tensors = layer.parameters();
  std::sort(tensors.begin(), tensors.end());
  tensors.erase(std::unique(tensors.begin(), tensors.end()), tensors.end());
  int64_t count = 0;
  for (const Tensor* t : tensors) count += t->data.size();
  return count;
}

void Module::save_weights(const std::string& filepath) {
  const ExclusiveUse use("Module.save_weights", *this);
  save_weights_file(filepath, named_parameters());
}

WeightsMismatch Module::load_weights(const std::string& filepath, bool strict) {
  const ExclusiveUse use("Module.load_weights", *this);
  return load_weights_file(filepath, named_parameters(), strict ? WeightsMatching::strict : WeightsMatching::tolerant);
}

}  // namespace varnik::core
