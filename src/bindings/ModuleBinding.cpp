#include "bindings/ArgumentErrors.h"
#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "bindings/Warnings.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ReentryGuard.h"
#include "core/Module.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnik::bindings {

using autograd::Tensor;

// The form of every Module created from Python: forward calls the Python method
// "forward" of the instance. It may be reached with the interpreter released
// (predict) and acquires it for the lookup and the call. The result must be a
// tensor of the active tape: anything else could be freed before the caller
// reads it.
constexpr const char* kNoForward = "Tried to call pure virtual function \"Module::forward\"";

// A model run again from inside its own forward (predict or self(x) there) would
// otherwise find no forward: the override lookup skips the one already running.
class PyModule : public varnik::core::Module {
 public:
  Tensor* forward(Tensor* input) override {
    autograd::ReentryGuard running(static_cast<const Module*>(this),
                                   "Module.forward: forward called its own model (through predict or self(x)) "
                                   "while it was running; call its layers or another model instead");
    {
      pybind11::gil_scoped_acquire gil;
      pybind11::function override = pybind11::get_override(static_cast<const Module*>(this), "forward");
      if (override) {
        // The input Tensor object keeps the tape alive, should Python hold on to it.
        pybind11::object result = override(varnik::bindings::active_tape_tensor(input));
        return tensor_of(result);
      }
    }
    throw std::runtime_error(kNoForward);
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

std::string python_type_name(const std::shared_ptr<Layer>& layer) {
  return py::str(py::type::handle_of(py::cast(layer)).attr("__name__")).cast<std::string>();
}

// One row per registered child (name, type, output width for one sample of
// input_width features, parameter count), then the totals. The widths come from
// one prediction on a row of zeros.
std::string summary(Module& module, int64_t input_width) {
  autograd::require_at_least("Module.summary", "input_width", input_width, 1);
  OutputWidthRecorder recorder;
  const autograd::Matrix output = module.predict(autograd::RowMatrixXf::Zero(1, input_width));

  std::vector<std::array<std::string, 4>> rows{{"Layer", "Type", "Output width", "Parameters"}};
  for (const Module::Child& child : module.children()) {
    const int64_t width = recorder.width_of(child.layer.get());
    rows.push_back({child.name, python_type_name(child.layer), width < 0 ? "-" : std::to_string(width),
                    std::to_string(Module::count_parameters(*child.layer))});
  }
  std::array<std::size_t, 4> widths{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < 4; ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::ostringstream text;
  const auto write_row = [&](const std::array<std::string, 4>& row) {
    // Names and types to the left, numbers to the right.
    text << std::left << std::setw(static_cast<int>(widths[0])) << row[0] << "  "
         << std::setw(static_cast<int>(widths[1])) << row[1] << "  " << std::right
         << std::setw(static_cast<int>(widths[2])) << row[2] << "  " << std::setw(static_cast<int>(widths[3]))
         << row[3] << "\n";
  };
  write_row(rows.front());
  write_row({std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
             std::string(widths[3], '-')});
  for (std::size_t r = 1; r < rows.size(); ++r) write_row(rows[r]);
  text << "Total parameters: " << module.num_parameters() << "\n"
       << "Output width: " << output.cols() << " (input width " << input_width << ")\n";
  return text.str();
}

}  // namespace

void bind_module(py::module_& m) {
  using release_gil = py::call_guard<py::gil_scoped_release>;
  py::class_<Module, PyModule, Layer, std::shared_ptr<Module>> cls(
      m, "Module", "\nComposite layer that manages submodules and persistence utilities.\n");
  cls.def(py::init<>());
  cls.def(
         "forward",
         [](const std::shared_ptr<Module>& module, const TensorArgument& input) {
           // From inside the model's own forward, this is the base class's forward
           // (super().forward), which Module does not have.
           if (autograd::ReentryGuard::running(static_cast<const Module*>(module.get()))) {
             throw std::runtime_error(kNoForward);
           }
           return forward_on_active_tape(module, input, "Module.forward");
         },
         "\nRun the layer on tape-owned input storage.\n")
      .def("__call__",
           [](const std::shared_ptr<Module>& module, const TensorArgument& input) {
             return forward_on_active_tape(module, input, "Module.forward");
           })
      .def(
          "predict",
          [](Module& self, const ReadOnlyMatrix& X, std::optional<int64_t> batch_size) {
            return self.predict(X.map(), batch_size);
          },
          py::arg("X"), py::kw_only(), py::arg("batch_size") = py::none(), release_gil(),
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
          "load_weights",
          [](Module& self, const FilePath& filepath, bool strict) {
            core::WeightsMismatch mismatch;
            {
              py::gil_scoped_release release;
              mismatch = self.load_weights(filepath.path, strict);
            }
            warn_weights_mismatch("Module.load_weights", filepath.path, mismatch,
                                  "Check that the model is built as it was when the file was saved; pass "
                                  "strict=True to refuse such a file.");
          },
          py::arg("filepath"), py::kw_only(), py::arg("strict") = false,
           "\nLoad and map parameters from a binary .osw file robustly.\n\nArgs:\n  filepath: Source file.\n")
      .def("register_module", &register_module, py::arg("name"), py::arg("layer"),
           "\nRegister a child layer with a specific string identifier.\n\nArgs:\n"
           "  name: The identifier for the layer (e.g., \"fc1\").\n"
           "  layer: Layer to append to the module hierarchy.\n\nReturns:\n"
           "  The same layer pointer for fluent composition.\n")
      .def("summary", &summary, py::arg("input_width"),
           "\nA text table of the registered layers: name, type, output width for one sample of\n"
           "input_width features, and parameter count; then the totals.\n")
      .def("num_parameters", &Module::num_parameters,
           "\nThe number of trainable parameter elements, each shared tensor counted once.\n");
  explain_argument_errors(cls, "predict", "model.predict",
                          {value_rule<autograd::Matrix>("X", "a 2-D array with one sample per row"),
                           value_rule<std::optional<int64_t>>("batch_size", "None or a positive integer")});
}

OSTREL_BINDING(Stage::Foundation, 6, bind_module)

}  // namespace varnik::bindings
