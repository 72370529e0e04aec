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
  py::class_<ReLULayer, Layer, std::shared_ptr<ReLULayer>> relu(m, "ReLULayer",
                                                                "\nElementwise rectified linear activation.\n");
  relu.def(py::init<>());
  def_forward(relu, "ReLULayer.forward", "\nApply ReLU to the incoming activation tensor.\n");

  py::class_<LeakyReLULayer, Layer, std::shared_ptr<LeakyReLULayer>> leaky(
      m, "LeakyReLULayer", "\nElementwise leaky rectified linear activation.\n");
  leaky.def(py::init<float>(), py::arg("alpha") = 0.01f,
            "\nConstruct a leaky ReLU layer with the given negative slope.\n\n"
            "Args:\n  alpha: Slope applied to negative activations.\n");
  def_forward(leaky, "LeakyReLULayer.forward", "\nApply leaky ReLU to the incoming activation tensor.\n");

  py::class_<DropoutLayer, Layer, std::shared_ptr<DropoutLayer>> dropout(
      m, "DropoutLayer", "\nRandomly zeroes some of the elements of the input tensor.\n");
  dropout.def(py::init<float, std::optional<uint32_t>>(), py::arg("p") = 0.5f, py::kw_only(),
              py::arg("seed") = py::none(),
              "\nCreate a Dropout layer.\n\nArgs:\n  p: Probability of an element to be zeroed. Default: 0.5\n");
  def_forward(dropout, "DropoutLayer.forward");

  py::class_<SigmoidLayer, Layer, std::shared_ptr<SigmoidLayer>> sigmoid(
      m, "SigmoidLayer", "\nElementwise logistic sigmoid activation, 1 / (1 + exp(-x)).\n");
  sigmoid.def(py::init<>());
  def_forward(sigmoid, "SigmoidLayer.forward", "\nApply the sigmoid to the incoming activation tensor.\n");

  py::class_<TanhLayer, Layer, std::shared_ptr<TanhLayer>> tanh(m, "TanhLayer",
                                                                "\nElementwise hyperbolic tangent activation.\n");
  tanh.def(py::init<>());
  def_forward(tanh, "TanhLayer.forward", "\nApply tanh to the incoming activation tensor.\n");
}

}  // namespace varnik::bindings
