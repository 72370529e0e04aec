/*
 * Exposes Sequential to Python as a class built from any number of positional layers. The
 * constructor goes through make_sequential, which checks and converts each argument before a C++
 * object exists, so a bad argument leaves no half-built model. Length and indexing forward to the
 * C++ object, while iteration walks the registered children and hands their Python objects back.
 */
#include "bindings/BindingRegistry.h"

#include "core/Sequential.h"

#include <pybind11/typing.h>

#include <memory>
#include <string>
#include <vector>

namespace varnik::bindings {

using core::Layer;
using core::Module;
using core::Sequential;

namespace {

// Takes py::args rather than a typed vector so that a wrong argument can be reported by position
// and type: Sequential(dense, 3) raises "layer 1 must be a Layer, got int". None fails the same
// test and is reported as NoneType, so no null pointer enters the list. With no arguments the loop
// is skipped and an empty list is passed on.
std::shared_ptr<Sequential> make_sequential(const py::args& layers) {
  std::vector<std::shared_ptr<Layer>> list;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const py::handle layer = layers[i];
    if (!py::isinstance<Layer>(layer)) {
      throw py::type_error("Sequential: layer " + std::to_string(i) + " must be a Layer, got " +
                           py::str(py::type::handle_of(layer).attr("__name__")).cast<std::string>());
    }
    // The cast shares ownership with the Python object's holder; it does not copy the layer.
    list.push_back(layer.cast<std::shared_ptr<Layer>>());
  }
  return std::make_shared<Sequential>(list);
}

}  // namespace

void bind_sequential(py::module_& m) {
  // pybind11 needs the base class Module registered before this line runs, otherwise the import
  // fails.
  py::class_<Sequential, Module, std::shared_ptr<Sequential>> cls(
      m, "Sequential",
      "\nA model that runs its layers one after the other.\n\n"
      "The layers are registered as children named \"0\", \"1\", ..., so their tensors are\n"
      "named \"0.weight\", \"2.bias\", ...; it trains, predicts and saves like any Module.\n");
  // The tuple of layers lives as long as the sequence: a Module subclass defined
  // in Python keeps its forward.
  cls.def(py::init(&make_sequential), py::keep_alive<1, 2>(),
          "\nBuild a sequence of layers.\n\nArgs:\n  *layers: The layers, in the order they run.\n")
      .def("__len__", &Sequential::size, "\nThe number of layers.\n")
      .def(
          "__getitem__", [](const Sequential& self, int64_t index) { return self.at(index); }, py::arg("index"),
          "\nThe layer at index; a negative index counts from the end.\n")
      .def("__iter__", [](const Sequential& self) {
        // The layers are gathered into a temporary list whose iterator keeps it alive, so the
        // iteration does not depend on the children container staying unchanged.
        py::list layers;
        for (const Module::Child& child : self.children()) layers.append(py::cast(child.layer));
        return py::typing::Iterator<Layer>(py::iter(layers));
      }, "\nThe layers, in order.\n");
}

OSTREL_BINDING(Stage::Layers, 0, bind_sequential)

}  // namespace varnik::bindings
