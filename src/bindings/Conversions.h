#pragma once
// The NumPy boundary, decided once for the whole module:
// - a Matrix argument accepts anything NumPy can turn into a 1-D or 2-D numeric
//   array (converting copy to float32; 1-D of length n becomes n x 1);
// - numeric means bool, integer or float values: an array NumPy would only cast
//   (dates, durations, complex numbers, strings of digits, None as NaN) is refused
//   with a TypeError naming its dtype rather than turned into numbers nobody meant;
// - Module.predict reads a float32 C-contiguous array in place, anything else
//   accepted as a Matrix through a temporary copy;
// - a Matrix result becomes a new float32 array that owns its data;
// - a view of a tensor's value or gradient shares the tensor's storage and keeps
//   both the Python Tensor object and the exact buffer alive, so a view never
//   reaches freed memory even after the tensor is resized or its owner is gone;
// - a tensor produced on the active tape keeps that tape alive while Python holds it;
// - a layer's input is taken as any object and checked by the callee, so that a
//   NumPy array gets a TypeError pointing to predict instead of a dump of its values;
// - a file path is a str, bytes or os.PathLike, encoded as the file system expects.

#include "autograd/Matrix.h"
#include "autograd/Tensor.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
// Included everywhere so that every binding file converts standard containers alike.
#include <pybind11/stl.h>

#include <string>

namespace varnik::bindings {

namespace py = pybind11;

using FloatRows = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A matrix argument as a float32 C-contiguous array of 1 or 2 dimensions: the
// object itself when it is one, else NumPy's converting copy. Null when NumPy
// cannot make such an array of it; TypeError naming the dtype when its values
// are not numeric.
FloatRows float_rows(py::handle src);

// A read-only row-major float32 matrix argument. The array is the caller's own
// when it already is float32 C-contiguous, else a temporary copy; it lives for the call.
struct ReadOnlyMatrix {
  FloatRows array;

  autograd::ConstMatrixMap map() const;
};

// A writeable C-contiguous float32 view of a tensor's matrix.
struct MatrixView {
  py::array array;
};

MatrixView view_of(autograd::Matrix& matrix, py::handle owner);

// A Python Tensor for a tensor on the calling thread's active tape; the object
// keeps the tape alive for as long as it exists.
py::object active_tape_tensor(autograd::Tensor* tensor);

// The argument of a layer's forward and __call__, shown as a Tensor in signatures.
struct TensorArgument {
  py::object object;
};

// The tensor an argument holds: null for None; TypeError naming `where` for anything
// that is not a Tensor (an array is told to go through Module.predict).
autograd::Tensor* tensor_of(const TensorArgument& argument, const char* where);

// A file path argument, in the bytes the file system expects.
struct FilePath {
  std::string path;
};

// Refuses a tensor that is not one of the active tape's own (ValueError), so that
// no recorded op can point at storage that dies before the tape.
void require_on_active_tape(const autograd::Tensor* tensor, const char* where);

}  // namespace varnik::bindings

namespace pybind11::detail {

template <>
struct type_caster<varnik::autograd::Matrix> {
  PYBIND11_TYPE_CASTER(varnik::autograd::Matrix, const_name("numpy.ndarray[numpy.float32[m, n]]"));

  bool load(handle src, bool convert);
  static handle cast(varnik::autograd::Matrix src, return_value_policy, handle);
};

template <>
struct type_caster<varnik::bindings::ReadOnlyMatrix> {
  PYBIND11_TYPE_CASTER(varnik::bindings::ReadOnlyMatrix,
                       const_name("typing.Annotated[numpy.typing.NDArray[numpy.float32], \"[m, n]\", "
                                  "\"flags.c_contiguous\"]"));

  bool load(handle src, bool convert);
};

template <>
struct type_caster<varnik::bindings::TensorArgument> {
  PYBIND11_TYPE_CASTER(varnik::bindings::TensorArgument, const_name("ostrel_core.Tensor"));

  bool load(handle src, bool) {
    value.object = reinterpret_borrow<object>(src);
    return true;
  }
};

template <>
struct type_caster<varnik::bindings::FilePath> {
  PYBIND11_TYPE_CASTER(varnik::bindings::FilePath, const_name("str | os.PathLike[str]"));

  bool load(handle src, bool);
};

template <>
struct type_caster<varnik::bindings::MatrixView> {
  PYBIND11_TYPE_CASTER(varnik::bindings::MatrixView,
                       const_name("numpy.ndarray[numpy.float32[m, n], flags.writeable, flags.c_contiguous]"));

  bool load(handle, bool) { return false; }
  static handle cast(const varnik::bindings::MatrixView& src, return_value_policy, handle) {
    return src.array.inc_ref();
  }
};

}  // namespace pybind11::detail
