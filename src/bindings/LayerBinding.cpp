#include "bindings/Conversions.h"
#include "bindings/Registration.h"
#include "core/Layer.h"

#include <pybind11/stl.h>

#include <memory>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;

namespace {

// Python reaches a layer's forward only from inside a model's forward, while
// Module.predict or a JITGraph trace has a tape installed. The input must live on
// that tape and the output keeps it alive.
py::object forward_on_active_tape(Layer& layer, Tensor* input) {
  require_on_active_tape(input, "Layer.forward");
  return active_tape_tensor(layer.forward(input));
}

}  // namespace

void bind_layer(py::module_& m) {
  py::class_<Layer, std::shared_ptr<Layer>>(m, "Layer",
                                            "\nAbstract building block for differentiable model components.\n")
      .def("parameters", &Layer::parameters, py::return_value_policy::reference_internal,
           "\nReturn mutable pointers to trainable parameters.\n")
      .def("forward", &forward_on_active_tape, "\nRun the layer on tape-owned input storage.\n")
      .def("__call__", &forward_on_active_tape)
      .def("train", &Layer::train, py::arg("mode") = true, "\nSet the training mode for this layer.\n")
      .def("eval", &Layer::eval, "\nSet the evaluation mode for this layer.\n");
}

}  // namespace varnik::bindings
