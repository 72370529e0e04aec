/*
 * Exposes the base class that the concrete layer bindings build on, with its parameters, forward
 * call and training mode.
 */
#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "core/Layer.h"
#include "core/ModelUser.h"


#include <memory>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;

void bind_layer(py::module_& m) {
  // No constructor is bound, so Python cannot create a bare Layer.
  py::class_<Layer, std::shared_ptr<Layer>> cls(m, "Layer",
                                                "\nAbstract building block for differentiable model components.\n");
  // The tensors are returned by reference and keep the layer alive, so a change made through one
  // reaches the layer itself.
  cls.def("parameters", &Layer::parameters, py::return_value_policy::reference_internal,
          "\nReturn mutable pointers to trainable parameters.\n");
  def_forward(cls, "Layer.forward", "\nRun the layer on tape-owned input storage.\n")
      .def(
          "train",
          [](Layer& self, bool mode) { core::change_model("Layer.train", self, true, [&] { self.train(mode); }); },
          py::arg("mode") = true, "\nSet the training mode for this layer.\n")
      .def(
          "eval", [](Layer& self) { core::change_model("Layer.eval", self, true, [&] { self.eval(); }); },
          "\nSet the evaluation mode for this layer.\n");
}

OSTREL_BINDING(Stage::Foundation, 5, bind_layer)

}  // namespace varnik::bindings
