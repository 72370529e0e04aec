/*
 * Builds the texts of Python UserWarnings and raises them through the C API. The two specialised
 * functions compose a message from the loader's or the file's state and pass it to warn, the
 * single place where a warning may turn into an exception.
 */
#include "bindings/Warnings.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <vector>

namespace varnik::bindings {

namespace py = pybind11;

namespace {

std::string listing(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The path as the user wrote it (FilePath holds the file system's bytes).
std::string shown_path(const std::string& path) {
  // The decode call returns a new reference, which reinterpret_steal adopts without raising its
  // count; on failure it yields null and sets a Python error.
  const py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!text) {
    // The pending error must be cleared before going on, or it would surface in a later, unrelated
    // Python call. The raw bytes are then used as they are.
    PyErr_Clear();
    return path;
  }
  return py::repr(text).cast<std::string>();
}

}  // namespace

void warn(const std::string& message) {
  // A nonzero result means that a filter turned the warning into an error, which is already set
  // and only has to be carried through C++. Stack level 1 points at the calling Python line,
  // because a bound C++ function has no Python frame of its own.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

void warn_no_batch(const char* where, const core::DataLoader& loader, const std::string& outcome) {
  // A loader without rows is told apart from one that has been read to its end, as both yield no
  // batch.
  const std::string why = loader.rows() == 0
                              ? "the data loader holds no rows"
                              : "the data loader has no batch left: an earlier pass used it up, and a loader stays "
                                "used up until its reset()";
  warn(std::string(where) + ": " + why + ", so " + outcome + ". Call reset() on the loader first.");
}

void warn_weights_mismatch(const char* where, const std::string& path, const core::WeightsMismatch& mismatch,
                           const std::string& hint) {
  // A full match returns silently, so callers can pass every load result without testing it first.
  if (mismatch.empty()) return;
  std::string message = std::string(where) + ": the names in " + shown_path(path) +
                        " differ from the model's, so not everything was loaded.";
  // Either list may be empty on its own, so each sentence is added only when it has names to show.
  if (!mismatch.missing.empty()) {
    message += " Missing from the file (left unchanged): " + listing(mismatch.missing) + ".";
  }
  if (!mismatch.unused.empty()) {
    message += " In the file but not in the model (skipped): " + listing(mismatch.unused) + ".";
  }
  warn(message + " " + hint);
}

}  // namespace varnik::bindings
