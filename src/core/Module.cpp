#include "core/Module.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/Tape.h"
#include "core/WeightsFile.h"

#include <stdexcept>
#include <utility>

namespace varnik::core {

using autograd::ActiveTapeScope;
using autograd::Tape;

namespace {

// Puts the training mode back on every exit from predict, exceptions included.
class ModeRestorer {
 public:
  explicit ModeRestorer(Layer& layer) : layer_(layer), mode_(layer.training) {}
  ~ModeRestorer() { layer_.train(mode_); }
  ModeRestorer(const ModeRestorer&) = delete;
  ModeRestorer& operator=(const ModeRestorer&) = delete;

 private:
  Layer& layer_;
  bool mode_;
};

}  // namespace

std::shared_ptr<Layer> Module::register_module(std::string name, std::shared_ptr<Layer> layer) {
  if (!layer) throw std::invalid_argument("Module.register_module: layer must be a Layer, got None");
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
  ModeRestorer restore(*this);
  train(false);
  // Shared ownership: a tensor handed to Python during forward keeps the tape alive.
  auto tape = std::make_shared<Tape>(false);
  ActiveTapeScope scope(*tape);
  Tensor* input = tape->alloc_tensor(autograd::arena_extent(X.rows()), autograd::arena_extent(X.cols()), false);
  input->data.map() = X;
  Tensor* output = forward(input);
  if (output == nullptr) throw std::runtime_error("Module.predict: forward returned no tensor");
  return output->data;
}

void Module::save_weights(const std::string& filepath) { save_weights_file(filepath, named_parameters()); }

void Module::load_weights(const std::string& filepath) { load_weights_file(filepath, named_parameters()); }

}  // namespace varnik::core
