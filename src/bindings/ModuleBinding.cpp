#include "bindings/ArgumentErrors.h"
#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "bindings/ReleaseWhenClaimed.h"
#include "bindings/Warnings.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ReentryGuard.h"
#include "core/Module.h"
#include "core/ModelUser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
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
  auto child = layer.cast<std::shared_ptr<Layer>>();
  core::change_model("Module.register_module", module, false, [&] { module.register_module(name, child); });
  return layer;
}

std::string python_type_name(const std::shared_ptr<Layer>& layer) {
  return py::str(py::type::handle_of(py::cast(layer)).attr("__name__")).cast<std::string>();
}

constexpr const char* kNotBuilt = "not built yet";

// One row per registered child (name, type, output width for one sample of
// input_width features, parameter count), then the totals. The widths come from
// one prediction on a row of zeros. A model not built yet is not predicted from:
// that would draw its weights and fix its sizes from a width that only describes
// it; its widths show "-" and what is not built says so.
std::string summary(Module& module, int64_t input_width) {
  autograd::require_at_least("Module.summary", "input_width", input_width, 1);
  const bool built = module.built();
  OutputWidthRecorder recorder;
  autograd::Matrix output;
  if (built) output = module.predict(autograd::RowMatrixXf::Zero(1, input_width));

  std::vector<std::array<std::string, 4>> rows{{"Layer", "Type", "Output width", "Parameters"}};
  for (const Module::Child& child : module.children()) {
    const int64_t width = recorder.width_of(child.layer.get());
    rows.push_back({child.name, python_type_name(child.layer), width < 0 ? "-" : std::to_string(width),
                    child.layer->built() ? std::to_string(Module::count_parameters(*child.layer)) : kNotBuilt});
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
  if (built) {
    text << "Total parameters: " << module.num_parameters() << "\n"
         << "Output width: " << output.cols() << " (input width " << input_width << ")\n";
  } else {
    text << "Total parameters: " << kNotBuilt << " (the first forward sets the sizes left open)\n";
  }
  return text.str();
}

// A model's state for pickling: (children as (name, layer) pairs in registration
// order, its own training flag, the instance's attributes). The children pickle
// themselves, so a layer registered twice, or also kept as an attribute, comes
// back as one object.
py::tuple module_state(const py::object& self) {
  const Module& module = self.cast<const Module&>();
  py::list children;
  for (const Module::Child& child : module.children()) children.append(py::make_tuple(child.name, py::cast(child.layer)));
  const py::dict attributes = py::hasattr(self, "__dict__") ? py::dict(self.attr("__dict__")) : py::dict();
  return py::make_tuple(children, module.training, attributes);
}

// Rebuilds the model without running its class's __init__ (which may take
// arguments and would draw new weights): the engine object is made here and the
// children and attributes are put back.
std::pair<std::shared_ptr<Module>, py::dict> restore_module(const py::tuple& state) {
  auto module = std::make_shared<PyModule>();
  for (const py::handle item : state[0].cast<py::list>()) {
    const auto child = item.cast<py::tuple>();
    module->register_module(child[0].cast<std::string>(), child[1].cast<std::shared_ptr<Layer>>());
  }
  module->training = state[1].cast<bool>();
  return {module, state[2].cast<py::dict>()};
}

// Typed as object: the stub names the dict's value types.
py::object state_dict(Module& module) {
  py::dict values;
  for (const auto& [name, tensor] : module.named_parameters()) values[py::str(name)] = py::cast(tensor->data);
  return values;
}

void load_state_dict(Module& module, const py::object& values, bool strict) {
  if (!py::isinstance<py::dict>(values)) {
    throw py::type_error("Module.load_state_dict: state_dict must be a dict, got " +
                         py::str(py::type::handle_of(values).attr("__name__")).cast<std::string>());
  }
  std::map<std::string, autograd::Matrix> staged;
  for (const auto& [name, value] : values.cast<py::dict>()) {
    if (!py::isinstance<py::str>(name)) {
      throw py::type_error("Module.load_state_dict: keys must be str, got " +
                           py::str(py::type::handle_of(name).attr("__name__")).cast<std::string>());
    }
    staged.emplace(name.cast<std::string>(), value.cast<autograd::Matrix>());
  }
  py::gil_scoped_release release;
  module.load_state_dict(staged, strict);
}

}  // namespace

void bind_module(py::module_& m) {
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
            ReleaseWhenClaimed unlock;
            return self.predict(X.map(), batch_size, unlock.hook());
          },
          py::arg("X"), py::kw_only(), py::arg("batch_size") = py::none(),
           "\nExecute a forward pass without tracking gradients.\n\nArgs:\n  X: Input matrix.\n\n"
           "Returns:\n  The predicted output matrix.\n")
      .def("parameters", &Module::parameters, py::return_value_policy::reference_internal,
           "\nCollect all trainable tensors from child modules.\n\nReturns:\n  Flat list of parameter tensors.\n")
      .def("named_parameters", &Module::named_parameters, py::return_value_policy::reference_internal,
           "\nCollect recursively prefixed named parameters.\n\nReturns:\n"
           "  Key-value map of parameter strings to tensors.\n")
      .def(
          "save_weights",
          [](Module& self, const FilePath& filepath) {
            ReleaseWhenClaimed unlock;
            self.save_weights(filepath.path, unlock.hook());
          },
          py::arg("filepath"),
           "\nSerialize model parameters to a binary .osw file.\n\nArgs:\n  filepath: Target file destination.\n")
      .def(
          "load_weights",
          [](Module& self, const FilePath& filepath, bool strict) {
            core::WeightsMismatch mismatch;
            {
              ReleaseWhenClaimed unlock;
              mismatch = self.load_weights(filepath.path, strict, unlock.hook());
            }
            warn_weights_mismatch("Module.load_weights", filepath.path, mismatch,
                                  "Check that the model is built as it was when the file was saved; pass "
                                  "strict=True to refuse such a file.");
          },
          py::arg("filepath"), py::kw_only(), py::arg("strict") = false,
           "\nLoad and map parameters from a binary .osw file robustly.\n\nArgs:\n  filepath: Source file.\n")
      .def("state_dict", &state_dict,
           "\nA copy of every named tensor of the model (parameters and running statistics),\n"
           "as a dict of name to a new NumPy array.\n")
      .def("load_state_dict", &load_state_dict, py::arg("state_dict"), py::kw_only(), py::arg("strict") = true,
           "\nLoad named tensors from a dict of name to array, with the checks of load_weights:\n"
           "strict (the default) refuses a dict whose names or shapes differ from the model's\n"
           "and lists every difference; strict=False skips unknown names and keeps tensors the\n"
           "dict does not name. A refused dict changes nothing.\n")
      .def(py::pickle(&module_state, &restore_module))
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
