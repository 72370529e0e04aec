// ostrel_core.__version__: the version of the installed distribution that holds
// this very module file, or else the version the module was built from (an
// import from a build folder, or another copy of the package installed beside).
//
// The lookup runs on first access, through the module's __getattr__: the
// metadata machinery costs more to import than the rest of the module.

#include "bindings/BindingRegistry.h"

#include <string>

namespace varnik::bindings {

namespace {

constexpr const char* kDistribution = "ostrel_core";
constexpr const char* kBuiltVersion = OSTREL_VERSION;

// Whether the distribution's file list names the file the module was loaded from.
bool distribution_holds(const py::object& distribution, const py::object& module_file) {
  const py::object files = distribution.attr("files");
  if (files.is_none() || module_file.is_none()) return false;
  const py::module_ path = py::module_::import("os.path");
  for (const py::handle file : files) {
    const py::object located = distribution.attr("locate_file")(file);
    if (path.attr("exists")(located).cast<bool>() && path.attr("samefile")(located, module_file).cast<bool>()) {
      return true;
    }
  }
  return false;
}

py::str package_version(const py::module_& m) {
  const py::module_ metadata = py::module_::import("importlib.metadata");
  py::object distribution;
  try {
    distribution = metadata.attr("distribution")(kDistribution);
  } catch (py::error_already_set& e) {
    if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
    return py::str(kBuiltVersion);
  }
  if (!distribution_holds(distribution, py::getattr(m, "__file__", py::none()))) return py::str(kBuiltVersion);
  return py::str(distribution.attr("version"));
}

}  // namespace

void add_package_version(py::module_& m) {
  m.def(
      "__getattr__",
      [](const std::string& name) -> py::object {
        if (name != "__version__") {
          throw py::attribute_error("module '" + std::string(kDistribution) + "' has no attribute '" + name + "'");
        }
        py::module_ module = py::module_::import(kDistribution);
        py::str version = package_version(module);
        // Stored, so that later reads find it without coming here.
        module.attr("__version__") = version;
        return version;
      },
      py::arg("name"));
}

OSTREL_BINDING(Stage::Finish, 0, add_package_version)

}  // namespace varnik::bindings
