/*
 * Binds element-wise multiplication and reshaping as module-level functions for use inside a
 * model's forward. Each wrapper checks its inputs against the active tape, lets the layers
 * function do the work, and returns the tape-owned result as a Python object.
 */
#include "autograd/ActiveTapeScope.h"
#include "bindings/BindingRegistry.h"
#include "bindings/Conversions.h"
#include "layers/TensorFunctions.h"

#include <cstdint>

namespace varnik::bindings {

using autograd::Tensor;

namespace {

// The checks must precede the call, because the pointers are dereferenced to form the references
// that layers::mul takes. Equal shapes are not tested at this level.
py::object mul(Tensor* a, Tensor* b) {
  require_on_active_tape(a, "mul");
  require_on_active_tape(b, "mul");
  return active_tape_tensor(layers::mul(*a, *b));
}

// Sizes are 64-bit and handed on as given, including -1; this wrapper does not compute the
// inferred size itself.
py::object reshape(Tensor* x, int64_t rows, int64_t cols) {
  require_on_active_tape(x, "reshape");
  return active_tape_tensor(layers::reshape(*x, rows, cols));
}

}  // namespace

// Keyword names and docstrings set here are what Python callers see; the wrappers themselves stay
// private to this translation unit.
void bind_tensor_functions(py::module_& m) {
  m.def("mul", &mul, py::arg("a"), py::arg("b"),
        "\nMultiply two tensors of the same shape element by element on the active tape.\n\n"
        "Usable inside a model's forward: the product is recorded, replayed by the\n"
        "training loop and differentiated into both inputs.\n\n"
        "Args:\n  a: Tensor of the active tape.\n  b: Tensor of the active tape, shaped like a.\n\n"
        "Returns:\n  The tape-owned product.\n");
  m.def("reshape", &reshape, py::arg("x"), py::arg("rows"), py::arg("cols"),
        "\nRead a tensor's values row-major in another shape on the active tape.\n\n"
        "Usable inside a model's forward: the reshape is recorded, replayed by the\n"
        "training loop and differentiated into x. reshape(x, -1, D) turns rows of\n"
        "L tokens of width D into one token per row, so that a DenseLayer acts on\n"
        "every token; reshape(y, -1, L * D) turns them back.\n\n"
        "Args:\n  x: Tensor of the active tape.\n"
        "  rows: Rows of the result, or -1 to take them from x's size at every batch.\n"
        "  cols: Columns of the result, or -1 to take them from x's size at every batch.\n\n"
        "Returns:\n  The tape-owned tensor with x's values in the new shape.\n");
}

OSTREL_BINDING(Stage::Foundation, 9, bind_tensor_functions)

}  // namespace varnik::bindings
