// Entry point of the ostrel_core extension module. Written by hand rather than
// with the binding library's module macro, because the version check must run
// before anything else and the module is single-phase (one per process).

#include "bindings/BindingRegistry.h"
#include "bindings/VersionCheck.h"

#include <Python.h>

#include <cstddef>
#include <exception>

namespace py = pybind11;

namespace {

constexpr const char* kCompiledFor = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
constexpr const char* kTitle = "ostrel_core: the core engine of the ostrel package, written in C++.";

PyModuleDef module_definition;

[[noreturn]] void* refuse_uninitialised(std::size_t) {
  throw py::type_error("ostrel_core: this object was created without calling __init__ and cannot be used");
}

// An instance made by Cls.__new__(Cls) without __init__ holds no C++ object. The
// binding library would allocate raw memory for it on first use and run the method
// on that unconstructed memory; it asks the type's operator_new for that memory, so
// refusing there turns such a use into a TypeError.
void refuse_uninitialised_instances(py::module_& m) {
  for (const auto& item : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
    if (!py::isinstance<py::type>(item.second)) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
    if (py::detail::type_info* info = py::detail::get_type_info(type)) info->operator_new = &refuse_uninitialised;
  }
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_ostrel_core() {
  const char* runtime = Py_GetVersion();
  if (!varnik::bindings::interpreter_version_matches(kCompiledFor, runtime)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 kCompiledFor, runtime);
    return nullptr;
  }
  PyObject* created = nullptr;
  try {
    py::detail::get_internals();
    // create_extension_module hands back a borrowed handle on top of the new
    // reference, so `created` carries the reference returned to the interpreter.
    py::module_ m = py::module_::create_extension_module("ostrel_core", nullptr, &module_definition);
    created = m.ptr();
    m.attr("__doc__") = kTitle;
    varnik::bindings::run_binders(m);
    refuse_uninitialised_instances(m);
    return created;
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
  }
  Py_XDECREF(created);
  return nullptr;
}
