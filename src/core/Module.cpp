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

Matrix Module::predict(const Eigen::Ref<const RowMatrixXf>& X) {
  const SharedEvaluation evaluation("Module.predict", *this);
  // Shared ownership: a tensor handed to Python during forward keeps the tape alive.
  std::shared_ptr<Tape> tape = prediction_tapes_.take();
  Matrix result;
  {
    ActiveTapeScope scope(*tape);
    Tensor* input = tape->alloc_tensor(autograd::arena_extent(X.rows()), autograd::arena_extent(X.cols()), false);
    input->data.map() = X;
    Tensor* output = forward(input);
    if (output == nullptr) throw std::runtime_error("Module.predict: forward returned no tensor");
    result = output_values(tape, *output);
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

void Module::load_weights(const std::string& filepath, bool strict) {
  const ExclusiveUse use("Module.load_weights", *this);
  load_weights_file(filepath, named_parameters(), strict ? WeightsMatching::strict : WeightsMatching::tolerant);
}

void Module::load_state_dict(const std::map<std::string, Matrix>& values, bool strict) {
  const ExclusiveUse use("Module.load_state_dict", *this);
  stage_weights(values, named_parameters(), strict ? WeightsMatching::strict : WeightsMatching::tolerant).apply();
}

}  // namespace varnik::core
