#include "bindings/Conversions.h"
#include "bindings/Registration.h"
#include "core/JITGraph.h"

#include <memory>
#include <string>

namespace varnik::bindings {

using core::DataLoader;
using core::JITGraph;

namespace {

DataLoader& require_loader(DataLoader* loader, const char* where) {
  if (loader == nullptr) throw py::type_error(std::string(where) + ": dataloader must be a DataLoader, got None");
  return *loader;
}

}  // namespace

void register_training(py::module_& m) {
  py::class_<JITGraph, std::shared_ptr<JITGraph>>(
      m, "JITGraph",
      "\nJust-in-time compiled training-loop executor.\n\n"
      "Traces the computational graph during the first batch, then runs a highly\n"
      "optimised, zero-allocation native replay loop for all later batches.\n")
      .def(py::init<std::shared_ptr<core::Layer>, std::shared_ptr<core::Optimizer>, std::shared_ptr<core::Loss>,
                    std::shared_ptr<core::Regularizer>>(),
           py::arg("model"), py::arg("optimizer"), py::arg("loss_fn"), py::arg("regularizer") = py::none(),
           // The model's Python object lives as long as the graph: a model defined in
           // Python keeps its forward even when the graph holds the only reference.
           py::keep_alive<1, 2>())
      .def(
          "trace_batch",
          [](JITGraph& self, DataLoader* dataloader) {
            return self.trace_batch(require_loader(dataloader, "JITGraph.trace_batch"));
          },
          py::arg("dataloader"), "\nTrace the computational graph for the first batch.\n")
      .def(
          "fast_loop",
          [](JITGraph& self, DataLoader* dataloader) {
            DataLoader& loader = require_loader(dataloader, "JITGraph.fast_loop");
            py::gil_scoped_release release;
            return self.fast_loop(loader);
          },
          py::arg("dataloader"), "\nReplay the traced graph natively across remaining batches.\n")
      .def(
          "evaluate",
          [](JITGraph& self, DataLoader* dataloader) {
            DataLoader& loader = require_loader(dataloader, "JITGraph.evaluate");
            py::gil_scoped_release release;
            return self.evaluate(loader);
          },
          py::arg("dataloader"), "\nRun an evaluation pass without updating parameters.\n")
      .def(
          "fast_fit",
          [](JITGraph& self, DataLoader* dataloader, DataLoader* val_dataloader, int epochs, float tol,
             int n_iter_no_change, bool verbose) {
            DataLoader& loader = require_loader(dataloader, "JITGraph.fast_fit");
            py::gil_scoped_release release;
            self.fast_fit(loader, val_dataloader, epochs, tol, n_iter_no_change, verbose);
          },
          py::arg("dataloader"), py::arg("val_dataloader") = py::none(), py::arg("epochs"),
          py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true,
          "\nExecute the full multi-epoch JIT training loop.\n")
      .def(
          "save_checkpoint",
          [](JITGraph& self, const FilePath& base_filepath) { self.save_checkpoint(base_filepath.path); },
          py::arg("base_filepath"),
           "\nNative serialization for weights and optimizer moments.\n")
      .def(
          "load_checkpoint",
          [](JITGraph& self, const FilePath& base_filepath) { self.load_checkpoint(base_filepath.path); },
          py::arg("base_filepath"),
           "\nNative deserialization for weights and optimizer moments.\n")
      .def("set_scheduler", &JITGraph::set_scheduler, py::arg("scheduler"),
           "\nAttach a learning rate scheduler to the training loop.\n");
}

}  // namespace varnik::bindings
