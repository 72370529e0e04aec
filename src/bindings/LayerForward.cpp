#include "bindings/LayerForward.h"

#include "autograd/ActiveTapeScope.h"
#include "bindings/Conversions.h"

namespace varnik::bindings {

namespace {

thread_local LayerCallRecorder* current_recorder = nullptr;

}  // namespace

LayerCallRecorder::LayerCallRecorder() : previous_(current_recorder) { current_recorder = this; }

LayerCallRecorder::~LayerCallRecorder() { current_recorder = previous_; }

void LayerCallRecorder::add(const std::shared_ptr<core::Layer>& layer) {
  if (std::find(layers_.begin(), layers_.end(), layer) == layers_.end()) layers_.push_back(layer);
}

py::object forward_on_active_tape(const std::shared_ptr<core::Layer>& layer, const TensorArgument& argument,
                                  const char* where) {
  autograd::Tensor* input = tensor_of(argument, where);
  require_on_active_tape(input, where);
  autograd::get_active_tape()->retain(layer);
  if (current_recorder != nullptr) current_recorder->add(layer);
  return active_tape_tensor(layer->forward(input));
}

}  // namespace varnik::bindings
