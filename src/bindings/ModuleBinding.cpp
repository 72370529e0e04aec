#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/Registration.h"
#include "core/Module.h"

#include <pybind11/eigen.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace varnik::bindings {

using autograd::Tensor;

// The form of every Module created from Python: forward calls the Python method
// "forward" of the instance. It may be reached with the interpreter released
// (predict) and acquires it for the lookup and the call. The result must be a
// tensor of the active tape: anything else could be freed before the caller
// reads it.
class PyModule : public varnik::core::Module {
 public:
  Tensor* forward(Tensor* input) override {
    {
      pybind11::gil_scoped_acquire gil;
      pybind11::function override = pybind11::get_override(static_cast<const Module*>(this), "forward");
      if (override) {
        // The input Tensor object keeps the tape alive, should Python hold on to it.
        pybind11::object result = override(varnik::bindings::active_tape_tensor(input));
        return tensor_of(result);
      }
    }
    throw std::runtime_error("Tried to call pure virtual function \"Module::forward\"");
  }

 private:
  static Tensor* tensor_of(const pybind11::object& result) {
    if (!result.is_none() && !pybind11::isinstance<Tensor>(result)) {
      throw pybind11::type_error("Module.forward: forward must return a Tensor, got " +
                                 pybind11::str(pybind11::type::handle_of(result).attr("__name__")).cast<std::string>());
    }
    Tensor* output = result.is_none() ? nullptr : result.cast<Tensor*>();
    varnik::bindings::require_on_active_tape(output, "Module.forward");
    return output;
  }
};

using core::Layer;
using core::Module;

namespace {

// Returns the very object passed, so that `self.fc = self.register_module(...)`
// keeps a Python subclass instance (and its overrides) intact.
py::object register_module(Module& module, const std::string& name, py::object layer) {
  if (!py::isinstance<Layer>(layer)) {
    throw py::type_error("Module.register_module: layer must be a Layer, got " +
                         py::str(py::type::handle_of(layer).attr("__name__")).cast<std::string>());
  }
  module.register_module(name, layer.cast<std::shared_ptr<Layer>>());
  return layer;
}

}  // namespace

void bind_module(py::module_& m) {
  using release_gil = py::call_guard<py::gil_scoped_release>;
  py::class_<Module, PyModule, Layer, std::shared_ptr<Module>> cls(
      m, "Module", "\nComposite layer that manages submodules and persistence utilities.\n");
  cls.def(py::init<>());
  def_forward(cls, "Module.forward", "\nRun the layer on tape-owned input storage.\n")
      .def("predict", &Module::predict, py::arg("X"), release_gil(),
           "\nExecute a forward pass without tracking gradients.\n\nArgs:\n  X: Input matrix.\n\n"
           "Returns:\n  The predicted output matrix.\n")
      .def("parameters", &Module::parameters, py::return_value_policy::reference_internal,
           "\nCollect all trainable tensors from child modules.\n\nReturns:\n  Flat list of parameter tensors.\n")
      .def("named_parameters", &Module::named_parameters, py::return_value_policy::reference_internal,
           "\nCollect recursively prefixed named parameters.\n\nReturns:\n"
           "  Key-value map of parameter strings to tensors.\n")
      .def(
          "save_weights", [](Module& self, const FilePath& filepath) { self.save_weights(filepath.path); },
          py::arg("filepath"), release_gil(),
           "\nSerialize model parameters to a binary .osw file.\n\nArgs:\n  filepath: Target file destination.\n")
      .def(
          "load_weights", [](Module& self, const FilePath& filepath) { self.load_weights(filepath.path); },
          py::arg("filepath"), release_gil(),
           "\nLoad and map parameters from a binary .osw file robustly.\n\nArgs:\n  filepath: Source file.\n")
      .def("register_module", &register_module, py::arg("name"), py::arg("layer"),
           "\nRegister a child layer with a specific string identifier.\n\nArgs:\n"
           "  name: The identifier for the layer (e.g., \"fc1\").\n"
           "  layer: Layer to append to the module hierarchy.\n\nReturns:\n"
           "  The same layer pointer for fluent composition.\n");
}

}  // namespace varnik::bindings
