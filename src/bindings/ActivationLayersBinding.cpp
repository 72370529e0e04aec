#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/Registration.h"
#include "layers/DropoutLayer.h"
#include "layers/LeakyReLULayer.h"
#include "layers/ReLULayer.h"
#include "layers/SigmoidLayer.h"
#include "layers/TanhLayer.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;
using layers::DropoutLayer;
using layers::LeakyReLULayer;
using layers::ReLULayer;
using layers::SigmoidLayer;
using layers::TanhLayer;

void bind_activation_layers(py::module_& m) {
  const auto relu_forward = layer_forward<ReLULayer>("ReLULayer.forward");
  py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>>(m, "ReLULayer",
                                                           "\nElementwise rectified linear activation.\n")
      .def(py::init<>())
      .def("forward", relu_forward, "\nApply ReLU to the incoming activation tensor.\n")
      .def("__call__", relu_forward);

  const auto leaky_forward = layer_forward<LeakyReLULayer>("LeakyReLULayer.forward");
  py::class_<LeakyReLULayer, Layer, std::shared_ptr<LeakyReLULayer>>(
      m, "LeakyReLULayer", "\nElementwise leaky rectified linear activation.\n")
      .def(py::init<float>(), py::arg("alpha") = 0.01f,
           "\nConstruct a leaky ReLU layer with the given negative slope.\n\n"
           "Args:\n  alpha: Slope applied to negative activations.\n")
      .def("forward", leaky_forward, "\nApply leaky ReLU to the incoming activation tensor.\n")
      .def("__call__", leaky_forward);

  const auto dropout_forward = layer_forward<DropoutLayer>("DropoutLayer.forward");
  py::class_<DropoutLayer, Layer, std::shared_ptr<DropoutLayer>>(
      m, "DropoutLayer", "\nRandomly zeroes some of the elements of the input tensor.\n")
      .def(py::init<float, std::optional<uint32_t>>(), py::arg("p") = 0.5f, py::kw_only(),
           py::arg("seed") = py::none(),
           "\nCreate a Dropout layer.\n\nArgs:\n  p: Probability of an element to be zeroed. Default: 0.5\n")
      .def("forward", dropout_forward)
      .def("__call__", dropout_forward);

  const auto sigmoid_forward = layer_forward<SigmoidLayer>("SigmoidLayer.forward");
  py::class_<SigmoidLayer, Layer, std::shared_ptr<SigmoidLayer>>(
      m, "SigmoidLayer", "\nElementwise logistic sigmoid activation, 1 / (1 + exp(-x)).\n")
      .def(py::init<>())
      .def("forward", sigmoid_forward, "\nApply the sigmoid to the incoming activation tensor.\n")
      .def("__call__", sigmoid_forward);

  const auto tanh_forward = layer_forward<TanhLayer>("TanhLayer.forward");
  py::class_<TanhLayer, Layer, std::shared_ptr<TanhLayer>>(m, "TanhLayer",
                                                           "\nElementwise hyperbolic tangent activation.\n")
      .def(py::init<>())
      .def("forward", tanh_forward, "\nApply tanh to the incoming activation tensor.\n")
      .def("__call__", tanh_forward);
}

}  // namespace varnik::bindings
