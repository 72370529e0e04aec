#include "core/Module.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/MissingArgument.h"
#include "autograd/Tape.h"
#include "core/WeightsFile.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace varnik::core {

using autograd::ActiveTapeScope;
using autograd::Tape;

// One predict's share of the evaluation period: the first predict in switches the
// tree to evaluation, the last one out puts back the mode from before the first,
// on every exit, exceptions included. A predict on another thread therefore never
// runs while one that finished before it restores training mode.
class Module::EvaluationPeriod {
 public:
  explicit EvaluationPeriod(Module& module) : module_(module) {
    std::lock_guard lock(module_.predict_mutex_);
    if (module_.running_predicts_++ == 0) {
      module_.mode_before_predict_ = module_.training;
      module_.train(false);
    }
  }
  ~EvaluationPeriod() {
    std::lock_guard lock(module_.predict_mutex_);
    if (--module_.running_predicts_ == 0) module_.train(module_.mode_before_predict_);
  }
  EvaluationPeriod(const EvaluationPeriod&) = delete;
  EvaluationPeriod& operator=(const EvaluationPeriod&) = delete;

 private:
  Module& module_;
};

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

void Module::train(bool mode) {
  training = mode;
  for (const Child& child : children_) child.layer->train(mode);
}

Matrix Module::predict(const Eigen::Ref<const RowMatrixXf>& X) {
  EvaluationPeriod evaluation(*this);
  // Shared ownership: a tensor handed to Python during forward keeps the tape alive.
  auto tape = std::make_shared<Tape>(false);
  ActiveTapeScope scope(*tape);
  Tensor* input = tape->alloc_tensor(autograd::arena_extent(X.rows()), autograd::arena_extent(X.cols()), false);
  input->data.map() = X;
  Tensor* output = forward(input);
  if (output == nullptr) throw std::runtime_error("Module.predict: forward returned no tensor");
  return output->data;
}

int64_t Module::count_parameters(Layer& layer) {
  std::vector<Tensor*> tensors = layer.parameters();
  std::sort(tensors.begin(), tensors.end());
  tensors.erase(std::unique(tensors.begin(), tensors.end()), tensors.end());
  int64_t count = 0;
  for (const Tensor* t : tensors) count += t->data.size();
  return count;
}

void Module::save_weights(const std::string& filepath) { save_weights_file(filepath, named_parameters()); }

void Module::load_weights(const std::string& filepath, bool strict) {
  load_weights_file(filepath, named_parameters(), strict ? WeightsMatching::strict : WeightsMatching::tolerant);
}

}  // namespace varnik::core
