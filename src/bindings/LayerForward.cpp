/*
 * Takes a layer call from Python through the active tape: check the input, retain and list the
 * layer, run it, wrap the output.
 */
#include "bindings/LayerForward.h"

#include "autograd/ActiveTapeScope.h"
#include "bindings/Conversions.h"

#include <algorithm>

namespace varnik::bindings {
namespace {

thread_local LayerCallRecorder* current_call_recorder = nullptr;

}  // namespace

// Recorders nest: the newest on the thread gets the calls and its destructor puts the previous one
// back, so they must be destroyed in reverse order.
LayerCallRecorder::LayerCallRecorder() : previous_(current_call_recorder) { current_call_recorder = this; }

LayerCallRecorder::~LayerCallRecorder() { current_call_recorder = previous_; }

void LayerCallRecorder::add(const std::shared_ptr<core::Layer>& layer) {
  if (std::find(layers_.begin(), layers_.end(), layer) == layers_.end()) layers_.push_back(layer);
}

py::object forward_on_active_tape(const std::shared_ptr<core::Layer>& layer, const TensorArgument& argument,
                                  const char* where) {
  autograd::Tensor* input = tensor_of(argument, where);
  // Checked before the layer is retained or listed; this also refuses the null that tensor_of
  // returns for None.
  require_on_active_tape(input, where);
  autograd::get_active_tape()->retain(layer);
  if (current_call_recorder != nullptr) current_call_recorder->add(layer);
  autograd::Tensor* output = layer->forward(input);
  if (output != nullptr) OutputWidthRecorder::note(layer.get(), output->data.cols());
  return active_tape_tensor(output);
}

}  // namespace varnik::bindings
