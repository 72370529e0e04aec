#include "bindings/Conversions.h"

#include "autograd/ActiveTapeScope.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace varnik::bindings {

using autograd::Matrix;
using autograd::Tape;
using autograd::Tensor;

namespace {

template <typename T>
py::capsule owning_capsule(T value) {
  return py::capsule(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
}

// Python's int and float, Fraction and Decimal are real numbers; None, strings,
// dates and complex numbers are not. A NumPy scalar is judged by its dtype,
// because NumPy registers timedelta64 as an integer type.
bool is_real_number(py::handle item, const py::object& numbers, const py::object& numpy_scalar) {
  if (PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr())) return true;
  if (py::isinstance(item, numpy_scalar)) {
    return std::strchr("biuf", item.attr("dtype").attr("kind").cast<std::string>()[0]) != nullptr;
  }
  return py::isinstance(item, numbers.attr("Real")) ||
         (py::isinstance(item, numbers.attr("Number")) && !py::isinstance(item, numbers.attr("Complex")));
}

// What an array holds when it is not numeric ("" when it is), for the refusal.
std::string non_numeric_content(const py::array& array) {
  const char kind = array.dtype().kind();
  if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') return "";
  const std::string dtype = py::str(array.dtype());
  if (kind != 'O') return dtype;
  const py::object numbers = py::module_::import("numbers");
  const py::object numpy_scalar = py::module_::import("numpy").attr("generic");
  for (py::handle item : array.attr("flat")) {
    if (is_real_number(item, numbers, numpy_scalar)) continue;
    if (item.is_none()) return dtype + " holding None";
    return dtype + " holding a value of type " +
           py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>();
  }
  return "";
}

}  // namespace

FloatRows float_rows(py::handle src) {
  // Looked at in its own dtype first: NumPy would cast dates, strings of digits
  // and None to float32 without a word.
  auto array = py::array::ensure(src);
  // A default-constructed array is an empty one, not null.
  if (!array || array.ndim() < 1) return py::reinterpret_steal<FloatRows>(py::handle());
  if (array.ndim() > 2) {
    // Images, most often: say how to flatten them rather than refuse in general terms.
    py::ssize_t features = 1;
    for (py::ssize_t d = 1; d < array.ndim(); ++d) features *= array.shape(d);
    const std::string shape = py::repr(array.attr("shape"));
    throw py::type_error("expected a 2-D array with one sample per row, got shape " + shape + ": reshape it to (" +
                         std::to_string(array.shape(0)) + ", " + std::to_string(features) + ")");
  }
  const std::string content = non_numeric_content(array);
  if (!content.empty()) {
    throw py::type_error("expected numeric input (bool, integer or float values), got an array of dtype " +
                         content);
  }
  return FloatRows::ensure(array);
}

autograd::ConstMatrixMap ReadOnlyMatrix::map() const {
  const auto rows = static_cast<Eigen::Index>(array.shape(0));
  const auto cols = array.ndim() == 2 ? static_cast<Eigen::Index>(array.shape(1)) : Eigen::Index{1};
  return autograd::ConstMatrixMap(array.data(), rows, cols);
}

MatrixView view_of(Matrix& matrix, py::handle owner) {
  // The base keeps the Python owner alive (the documented contract) and the
  // storage buffer itself (so a later reallocation cannot free it under the view).
  py::tuple base = py::make_tuple(py::reinterpret_borrow<py::object>(owner),
                                  owning_capsule(matrix.storage()));
  const auto item = static_cast<py::ssize_t>(sizeof(float));
  return MatrixView{py::array_t<float>({static_cast<py::ssize_t>(matrix.rows()), static_cast<py::ssize_t>(matrix.cols())},
                                       {static_cast<py::ssize_t>(matrix.cols()) * item, item}, matrix.data(), base)};
}

py::object active_tape_tensor(Tensor* tensor) {
  Tape* tape = autograd::get_active_tape();
  py::object result = py::cast(tensor, py::return_value_policy::reference);
  if (std::shared_ptr<Tape> owner = tape->weak_from_this().lock()) {
    py::detail::keep_alive_impl(result, owning_capsule(std::move(owner)));
  }
  return result;
}

Tensor* tensor_of(const TensorArgument& argument, const char* where) {
  const py::object& object = argument.object;
  if (object.is_none()) return nullptr;
  if (py::isinstance<Tensor>(object)) return object.cast<Tensor*>();
  const std::string type_name = py::str(py::type::handle_of(object).attr("__name__"));
  if (py::isinstance<py::array>(object)) {
    throw py::type_error(std::string(where) +
                         ": expected a Tensor, got a NumPy array. Layers run on tape tensors inside a model's "
                         "forward; to run a model on an array, call model.predict(X)");
  }
  throw py::type_error(std::string(where) + ": expected a Tensor, got " + type_name);
}

void require_on_active_tape(const Tensor* tensor, const char* where) {
  Tape* tape = autograd::get_active_tape();
  if (tensor == nullptr) throw py::type_error(std::string(where) + ": expected a Tensor, got None");
  if (!tape->owns(tensor)) {
    throw py::value_error(std::string(where) +
                          ": the tensor does not belong to the active tape (use the tensors passed to "
                          "forward or returned by layers)");
  }
}

}  // namespace varnik::bindings

namespace pybind11::detail {

bool type_caster<varnik::autograd::Matrix>::load(handle src, bool convert) {
  if (!convert && !isinstance<array_t<float>>(src)) return false;
  const varnik::bindings::FloatRows buf = varnik::bindings::float_rows(src);
  if (!buf) return false;
  const auto rows = static_cast<int64_t>(buf.shape(0));
  const auto cols = buf.ndim() == 2 ? static_cast<int64_t>(buf.shape(1)) : int64_t{1};
  value = varnik::autograd::Matrix(rows, cols);
  if (value.size() > 0) std::memcpy(value.data(), buf.data(), sizeof(float) * value.size());
  return true;
}

bool type_caster<varnik::bindings::ReadOnlyMatrix>::load(handle src, bool convert) {
  if (!convert && !isinstance<array_t<float, array::c_style>>(src)) return false;
  value.array = varnik::bindings::float_rows(src);
  return static_cast<bool>(value.array);
}

bool type_caster<varnik::bindings::FilePath>::load(handle src, bool) {
  // os.fspath semantics: str, bytes or an os.PathLike returning one of them.
  object path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
  if (!path) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_Check(path.ptr())) {
    path = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!path) {
      PyErr_Clear();
      return false;
    }
  }
  value.path = path.cast<bytes>();
  return true;
}

handle type_caster<varnik::autograd::Matrix>::cast(varnik::autograd::Matrix src, return_value_policy, handle) {
  // The new array takes over the matrix's storage: no copy, and it owns its data.
  auto storage = std::make_unique<std::shared_ptr<float>>(src.storage());
  float* data = src.data();
  capsule base(storage.release(), [](void* p) { delete static_cast<std::shared_ptr<float>*>(p); });
  const auto item = static_cast<ssize_t>(sizeof(float));
  array_t<float> result({static_cast<ssize_t>(src.rows()), static_cast<ssize_t>(src.cols())},
                        {static_cast<ssize_t>(src.cols()) * item, item}, data, base);
  return result.release();
}

}  // namespace pybind11::detail
