#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "bindings/ReleaseWhenClaimed.h"
#include "bindings/Warnings.h"
#include "core/FitHistory.h"
#include "core/JITGraph.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnik::bindings {

using core::DataLoader;
using core::JITGraph;

namespace {

// fast_fit's epoch callback: called with the interpreter lock taken for the call;
// None or a false value continues, a true value stops the run.
JITGraph::EpochCallback epoch_callback(const py::object& callback) {
  if (callback.is_none()) return {};
  if (!PyCallable_Check(callback.ptr())) {
    throw py::type_error("JITGraph.fast_fit: callback must be callable or None, got " +
                         std::string(py::str(py::type::of(callback).attr("__name__"))));
  }
  return [&callback](int epoch, float train_loss, float monitored_loss) {
    py::gil_scoped_acquire gil;
    const py::object result = callback(epoch, train_loss, monitored_loss);
    if (result.is_none()) return false;
    // A result without a truth value (an array of several elements) raises here.
    const int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  };
}

// "stdout" keeps the process's standard output; "python" writes through
// sys.stdout, which notebooks and redirections capture.
JITGraph::ProgressWriter progress_writer(const std::string& progress) {
  if (progress == "stdout") return {};
  if (progress != "python") {
    throw py::value_error("JITGraph.fast_fit: progress must be 'stdout' or 'python', got '" + progress + "'");
  }
  return [](const std::string& text, bool flush) {
    py::gil_scoped_acquire gil;
    const py::object out = py::module_::import("sys").attr("stdout");
    if (out.is_none()) return;
    out.attr("write")(text);
    if (flush) out.attr("flush")();
  };
}

py::dict history_dict(const core::FitHistory& history) {
  const auto epoch_or_none = [](int epoch) { return epoch < 0 ? py::object(py::none()) : py::object(py::int_(epoch)); };
  py::dict result;
  result["train_loss"] = py::cast(history.train_loss);
  result["monitored_loss"] = py::cast(history.monitored_loss);
  result["best_epoch"] = epoch_or_none(history.best_epoch);
  result["stopped_epoch"] = epoch_or_none(history.stopped_epoch);
  result["stopped_early"] = history.stopped_early;
  return result;
}

DataLoader& require_loader(DataLoader* loader, const char* where) {
  if (loader == nullptr) throw py::type_error(std::string(where) + ": dataloader must be a DataLoader, got None");
  return *loader;
}

// The loaders whose order and position a checkpoint carries, each a DataLoader.
std::vector<DataLoader*> checkpoint_loaders(const std::vector<DataLoader*>& loaders, const char* where) {
  for (const DataLoader* loader : loaders) {
    if (loader == nullptr) throw py::type_error(std::string(where) + ": dataloaders must hold DataLoaders, got None");
  }
  return loaders;
}

// Where the model keeps `layer`: "fc" for self.fc, "layers[2]" for an item of a list
// attribute; empty when it is not found there.
std::string attribute_of(const py::object& model, const py::object& layer) {
  if (!py::hasattr(model, "__dict__")) return {};
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(model.attr("__dict__"))) {
    const std::string name = py::str(key);
    if (value.is(layer)) return name;
    if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) continue;
    const auto items = py::reinterpret_borrow<py::sequence>(value);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const py::object item = items[i];
      if (item.is(layer)) return name + "[" + std::to_string(i) + "]";
    }
  }
  return {};
}

// A layer that ran during the trace but whose trainable tensors the optimizer does
// not hold is never trained, and an optimizer with nothing to train trains nothing:
// both are warned about (not refused: a layer may be frozen on purpose).
void warn_about_untrained_layers(const JITGraph& graph, const std::vector<std::shared_ptr<core::Layer>>& layers) {
  const std::vector<autograd::Tensor*>& trained = graph.parameters();
  const py::object model = py::cast(graph.model());
  const std::string model_class = py::str(py::type::of(model).attr("__name__"));
  for (const auto& layer : layers) {
    if (layer == graph.model()) continue;
    bool untrained = false;
    for (autograd::Tensor* p : layer->parameters()) {
      untrained = untrained || (p->requires_grad && std::find(trained.begin(), trained.end(), p) == trained.end());
    }
    if (!untrained) continue;
    const py::object object = py::cast(layer);
    const std::string layer_class = py::str(py::type::of(object).attr("__name__"));
    const std::string attribute = attribute_of(model, object);
    const std::string named = attribute.empty() ? "a " + layer_class : model_class + "." + attribute + " (" + layer_class + ")";
    const std::string how = attribute.empty() || attribute.find('[') != std::string::npos
                                ? "with self.register_module(name, layer)"
                                : "as self." + attribute + " = self.register_module(\"" + attribute + "\", " + layer_class + "(...))";
    warn("JITGraph.trace_batch: " + named +
         " ran in forward, but its parameters are not among the model's parameters(), so the optimizer will "
         "never train it. Register it in __init__ " + how + "; if it is frozen on purpose, ignore this warning.");
  }
  if (trained.empty()) {
    warn("JITGraph.trace_batch: the optimizer has no parameters to train: the model's parameters() is "
         "empty. Register each layer in __init__ with self.register_module(name, layer).");
  }
}

// Between batches of the calls that run without the interpreter lock: at most every
// 20 ms, take the lock back and let Python run its signal handlers, so that Ctrl-C
// raises KeyboardInterrupt within about a batch. Checking on every batch would cost
// a lock round trip per step for models whose steps take microseconds.
void raise_pending_signals() {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point last_check;
  const Clock::time_point now = Clock::now();
  if (now - last_check < std::chrono::milliseconds(20)) return;
  last_check = now;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void register_training(py::module_& m) {
  py::class_<JITGraph, std::shared_ptr<JITGraph>>(
      m, "JITGraph",
      "\nJust-in-time compiled training-loop executor.\n\n"
      "Traces the computational graph during the first batch, then runs a highly\n"
      "optimised, zero-allocation native replay loop for all later batches.\n")
      .def(py::init([](std::shared_ptr<core::Layer> model, std::shared_ptr<core::Optimizer> optimizer,
                       std::shared_ptr<core::Loss> loss_fn, std::shared_ptr<core::Regularizer> regularizer,
                       std::optional<float> clip_grad_norm) {
             auto graph = std::make_shared<JITGraph>(std::move(model), std::move(optimizer), std::move(loss_fn),
                                                     std::move(regularizer), clip_grad_norm);
             graph->set_interrupt_check(&raise_pending_signals);
             return graph;
           }),
           py::arg("model"), py::arg("optimizer"), py::arg("loss_fn"), py::arg("regularizer") = py::none(),
           py::kw_only(), py::arg("clip_grad_norm") = py::none(),
           // The model's Python object lives as long as the graph: a model defined in
           // Python keeps its forward even when the graph holds the only reference.
           py::keep_alive<1, 2>())
      .def(
          "trace_batch",
          [](JITGraph& self, DataLoader* dataloader, bool step) {
            DataLoader& loader = require_loader(dataloader, "JITGraph.trace_batch");
            const bool traces = loader.has_next();  // an exhausted loader records nothing
            LayerCallRecorder recorder;
            const float loss = self.trace_batch(loader, step);
            if (traces) {
              warn_about_untrained_layers(self, recorder.layers());
            } else {
              warn_no_batch("JITGraph.trace_batch", loader, "nothing was traced or trained and 0.0 is returned");
            }
            return loss;
          },
          py::arg("dataloader"), py::kw_only(), py::arg("step") = true,
          "\nTrace the computational graph for the first batch.\n")
      .def(
          "fast_loop",
          [](JITGraph& self, DataLoader* dataloader) {
            DataLoader& loader = require_loader(dataloader, "JITGraph.fast_loop");
            ReleaseWhenClaimed unlock;
            return self.fast_loop(loader, unlock.hook());
          },
          py::arg("dataloader"), "\nReplay the traced graph natively across remaining batches.\n")
      .def(
          "evaluate",
          [](JITGraph& self, DataLoader* dataloader) {
            DataLoader& loader = require_loader(dataloader, "JITGraph.evaluate");
            uint64_t batches = 0;
            float loss = 0.0f;
            {
              ReleaseWhenClaimed unlock;
              loss = self.evaluate(loader, &batches, unlock.hook());
            }
            if (batches == 0) warn_no_batch("JITGraph.evaluate", loader, "nothing was evaluated and 0.0 is returned");
            return loss;
          },
          py::arg("dataloader"), "\nRun an evaluation pass without updating parameters.\n")
      .def(
          "fast_fit",
          [](JITGraph& self, DataLoader* dataloader, DataLoader* val_dataloader, int epochs, float tol,
             int n_iter_no_change, bool verbose, const py::object& callback, const std::string& progress) {
            DataLoader& loader = require_loader(dataloader, "JITGraph.fast_fit");
            // Made before the lock is released and destroyed after it is taken back.
            const JITGraph::EpochCallback on_epoch = epoch_callback(callback);
            const JITGraph::ProgressWriter writer = progress_writer(progress);
            ReleaseWhenClaimed unlock;
            self.fast_fit(loader, val_dataloader, epochs, tol, n_iter_no_change, verbose, on_epoch, writer,
                          unlock.hook());
          },
          py::arg("dataloader"), py::arg("val_dataloader") = py::none(), py::arg("epochs"),
          py::arg("tol") = 1e-4f, py::arg("n_iter_no_change") = 10, py::arg("verbose") = true, py::kw_only(),
          py::arg("callback") = py::none(), py::arg("progress") = "stdout",
          "\nExecute the full multi-epoch JIT training loop.\n")
      .def_property_readonly(
          "history", [](const JITGraph& self) { return history_dict(self.history()); },
          "\nThe latest fast_fit run: per-epoch train_loss and monitored_loss lists, best_epoch,\n"
          "stopped_epoch (None before an epoch completes) and stopped_early.\n")
      .def(
          "save_checkpoint",
          [](JITGraph& self, const FilePath& base_filepath, const std::vector<DataLoader*>& dataloaders) {
            self.save_checkpoint(base_filepath.path, checkpoint_loaders(dataloaders, "JITGraph.save_checkpoint"));
          },
          py::arg("base_filepath"), py::kw_only(), py::arg("dataloaders") = py::tuple(),
           "\nNative serialization for weights and optimizer moments.\n")
      .def(
          "load_checkpoint",
          [](JITGraph& self, const FilePath& base_filepath, const std::vector<DataLoader*>& dataloaders) {
            const core::WeightsMismatch mismatch =
                self.load_checkpoint(base_filepath.path, checkpoint_loaders(dataloaders, "JITGraph.load_checkpoint"));
            warn_weights_mismatch("JITGraph.load_checkpoint", base_filepath.path + ".weights.osw", mismatch,
                                  "Check that the model is built as it was when the checkpoint was saved.");
          },
          py::arg("base_filepath"), py::kw_only(), py::arg("dataloaders") = py::tuple(),
           "\nNative deserialization for weights and optimizer moments.\n")
      .def("set_scheduler", &JITGraph::set_scheduler, py::arg("scheduler"),
           "\nAttach a learning rate scheduler to the training loop.\n");
}

OSTREL_BINDING(Stage::Training, 0, register_training)

}  // namespace varnik::bindings
