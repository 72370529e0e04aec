/*
 * Exposes the fully connected layer to Python as a subclass of Layer, with forward and __call__
 * bound through def_forward and accessors for its weights and bias.
 */
#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "layers/DenseLayer.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;
using layers::DenseLayer;

void bind_dense_layer(py::module_& m) {
  // A seed gives the layer its own generator for the initial weights.
  py::class_<DenseLayer, Layer, std::shared_ptr<DenseLayer>> cls(
      m, "DenseLayer", "\nFully connected affine layer with learned weights and bias.\n");
  // input_dim is optional in type but has no default: the caller must pass it, though None is
  // accepted. The seed is keyword-only, so a third positional argument is refused rather than
  // taken as a seed.
  cls.def(py::init<std::optional<int>, int, std::optional<uint32_t>>(), py::arg("input_dim"), py::arg("output_dim"), py::kw_only(),
           py::arg("seed") = py::none(),
           "\nCreate a dense layer with Glorot-style uniform initialization.\n\nArgs:\n"
           "  input_dim: Number of input features.\n  output_dim: Number of output features.\n");
  def_forward(cls, "DenseLayer.forward", "\nApply the affine transform and record the corresponding tape ops.\n")
      .def("get_weights", &DenseLayer::get_weights, "Access the current weight matrix.")
      .def("get_bias", &DenseLayer::get_bias, "Access the current bias row vector.");
}

OSTREL_BINDING(Stage::Layers, 0, bind_dense_layer)

}  // namespace varnik::bindings
