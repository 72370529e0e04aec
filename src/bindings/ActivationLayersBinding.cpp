#include "bindings/Conversions.h"
#include "bindings/Registration.h"
#include "layers/DropoutLayer.h"
#include "layers/LeakyReLULayer.h"
#include "layers/ReLULayer.h"

#include <memory>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;
using layers::DropoutLayer;
using layers::LeakyReLULayer;
using layers::ReLULayer;

namespace {

// The input must belong to the active tape; the output keeps that tape alive.
template <typename L>
auto forward_on_active_tape(const char* where) {
  return [where](L& layer, Tensor* input) {
    require_on_active_tape(input, where);
    return active_tape_tensor(layer.forward(input));
  };
}

}  // namespace

void bind_activation_layers(py::module_& m) {
  const auto relu_forward = forward_on_active_tape<ReLULayer>("ReLULayer.forward");
  py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>>(m, "ReLULayer",
                                                           "\nElementwise rectified linear activation.\n")
      .def(py::init<>())
      .def("forward", relu_forward, "\nApply ReLU to the incoming activation tensor.\n")
      .def("__call__", relu_forward);

  const auto leaky_forward = forward_on_active_tape<LeakyReLULayer>("LeakyReLULayer.forward");
  py::class_<LeakyReLULayer, Layer, std::shared_ptr<LeakyReLULayer>>(
      m, "LeakyReLULayer", "\nElementwise leaky rectified linear activation.\n")
      .def(py::init<float>(), py::arg("alpha") = 0.01f,
           "\nConstruct a leaky ReLU layer with the given negative slope.\n\n"
           "Args:\n  alpha: Slope applied to negative activations.\n")
      .def("forward", leaky_forward, "\nApply leaky ReLU to the incoming activation tensor.\n")
      .def("__call__", leaky_forward);

  const auto dropout_forward = forward_on_active_tape<DropoutLayer>("DropoutLayer.forward");
  py::class_<DropoutLayer, Layer, std::shared_ptr<DropoutLayer>>(
      m, "DropoutLayer", "\nRandomly zeroes some of the elements of the input tensor.\n")
      .def(py::init<float>(), py::arg("p") = 0.5f,
           "\nCreate a Dropout layer.\n\nArgs:\n  p: Probability of an element to be zeroed. Default: 0.5\n")
      .def("forward", dropout_forward)
      .def("__call__", dropout_forward);
}

}  // namespace varnik::bindings
