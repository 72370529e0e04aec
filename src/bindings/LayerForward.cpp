#include "bindings/LayerForward.h"

#include "autograd/ActiveTapeScope.h"
#include "bindings/Conversions.h"

namespace varnik::bindings {

py::object forward_on_active_tape(const std::shared_ptr<core::Layer>& layer, const TensorArgument& argument,
                                  const char* where) {
  autograd::Tensor* input = tensor_of(argument, where);
  require_on_active_tape(input, where);
  autograd::get_active_tape()->retain(layer);
  return active_tape_tensor(layer->forward(input));
}

}  // namespace varnik::bindings
