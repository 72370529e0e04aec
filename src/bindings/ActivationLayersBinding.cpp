/*
 * Exposes the element-wise activations and dropout to Python as layer classes. One template turns
 * each rule of the Activations list into its own class, taking the name, texts and optional
 * argument from the rule, so the list alone decides which activations appear. Dropout is bound by
 * hand beside them.
 */
#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "layers/DropoutLayer.h"
#include "layers/ElementwiseLayer.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;
using layers::DropoutLayer;

namespace {

// A text argument arrives from Python as a string.
template <class T>
using PythonValue = std::conditional_t<std::is_same_v<T, const char*>, std::string, T>;

// One element-wise activation as a layer class named by its rule, with its
// texts and its one optional keyword argument.
template <class Rule>
void bind_activation(py::module_& m) {
  using ActivationLayer = layers::ElementwiseLayer<Rule>;
  // Static, so the text behind where.c_str() outlives this call; each Rule has its own copy.
  static const std::string where = std::string(Rule::kLayer) + ".forward";
  py::class_<ActivationLayer, Layer, std::shared_ptr<ActivationLayer>> cls(m, Rule::kLayer, Rule::kDoc);
  if constexpr (requires { Rule::kArgument; }) {
    using Value = PythonValue<std::remove_const_t<decltype(Rule::kArgument.default_value)>>;
    // The default goes through Value as well, so a const char* default is held as a std::string,
    // the type the constructor takes.
    cls.def(py::init<Value>(), py::arg(Rule::kArgument.name) = Value(Rule::kArgument.default_value),
            Rule::kArgument.doc);
  } else {
    cls.def(py::init<>());
  }
  def_forward(cls, where.c_str(), Rule::kForwardDoc);
}

// The tuple pointer only lets the compiler deduce Rules; it is never read, so the caller can pass
// null.
template <class... Rules>
void bind_activations(py::module_& m, std::tuple<Rules...>*) {
  (bind_activation<Rules>(m), ...);
}

}  // namespace

void bind_activation_layers(py::module_& m) {
  bind_activations(m, static_cast<autograd::ops::Activations*>(nullptr));

  py::class_<DropoutLayer, Layer, std::shared_ptr<DropoutLayer>> dropout(
      m, "DropoutLayer", "\nRandomly zeroes some of the elements of the input tensor.\n");
  // The seed must be named: DropoutLayer(0.3, seed=7) is accepted, DropoutLayer(0.3, 7) is
  // refused.
  dropout.def(py::init<float, std::optional<uint32_t>>(), py::arg("p") = 0.5f, py::kw_only(),
              py::arg("seed") = py::none(),
              "\nCreate a Dropout layer.\n\nArgs:\n  p: Probability of an element to be zeroed. Default: 0.5\n");
  def_forward(dropout, "DropoutLayer.forward");
}

OSTREL_BINDING(Stage::Layers, 0, bind_activation_layers)

}  // namespace varnik::bindings
