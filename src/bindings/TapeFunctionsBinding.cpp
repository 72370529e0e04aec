/*
 * Gives Python code module-level functions that work on the active tape, so a model's forward can
 * use them without holding a tape object. The tensor operations share one path: check that the
 * inputs belong to the active tape, call the matching function in layers, and wrap the resulting
 * tensor for Python. alloc_tensor and record serve ops written in Python: the outputs are
 * allocated first, then the op is run, recorded and kept alive by the tape. All of them need a
 * tape to be active when they are called.
 */
#include "autograd/ActiveTapeScope.h"
#include "autograd/Op.h"
#include "bindings/BindingRegistry.h"
#include "bindings/Conversions.h"
#include "layers/JoinFunctions.h"
#include "layers/TensorFunctions.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnik::bindings {

using autograd::Op;
using autograd::Tape;
using autograd::Tensor;

namespace {

// A share in a Python object that a tape can hold: the object lives until the tape
// lets go of it. The interpreter lock is taken for the release, which may happen
// on a thread that does not hold it.
std::shared_ptr<const void> python_share(py::object object) {
  // The object is moved to the heap so that the shared pointer can carry it as untyped memory; the
  // move hands over the reference without touching its count.
  auto* held = new py::object(std::move(object));
  return std::shared_ptr<const void>(held, [](const void* p) {
    // The lock has to be held before the delete, because destroying the py::object lowers a Python
    // reference count and may run arbitrary Python finalizers.
    py::gil_scoped_acquire gil;
    delete static_cast<const py::object*>(p);
  });
}

// Both pointers are checked before they are dereferenced for layers::add, and the operation's name
// goes along with each check. The inputs are checked one by one, so passing the same tensor twice
// meets no extra test here. Shapes are not compared in this function.
py::object add(Tensor* a, Tensor* b) {
  require_on_active_tape(a, "add");
  require_on_active_tape(b, "add");
  return active_tape_tensor(layers::add(*a, *b));
}

py::object concat(const std::vector<Tensor*>& tensors) {
  // Every entry is checked before layers::concat sees the list, so a foreign tensor at the end is
  // caught before any joining starts. An empty list passes this loop untouched and goes on to
  // layers::concat.
  for (const Tensor* t : tensors) require_on_active_tape(t, "concat");
  return active_tape_tensor(layers::concat(tensors));
}

py::object mul(Tensor* a, Tensor* b) {
  require_on_active_tape(a, "mul");
  require_on_active_tape(b, "mul");
  return active_tape_tensor(layers::mul(*a, *b));
}

// A -1 for rows or cols is passed through unchanged rather than replaced by a number here, since
// the size is meant to follow x at every batch. For example, x of 2 by 6 with cols 3 holds 12
// values and so gives 4 rows.
py::object reshape(Tensor* x, int64_t rows, int64_t cols) {
  require_on_active_tape(x, "reshape");
  return active_tape_tensor(layers::reshape(*x, rows, cols));
}

// The op runs now and is recorded; the tape then holds its Python object, so that
// an op made inside forward and dropped at once is still replayed.
void record(const std::shared_ptr<Op>& op) {
  Tape& tape = *autograd::get_active_tape();
  // pybind11 turns a Python None into an empty shared_ptr, so the test belongs here, before the op
  // is cast or run.
  if (!op) throw py::value_error("record: op must be an Op, got None");
  // For an op that came from Python, the cast finds the existing Python object instead of making a
  // new one, so what is retained is the very instance that carries the overridden forward and
  // backward. Holding only the C++ shared_ptr would not keep that Python part alive.
  py::object python_op = py::cast(op);
  // Running comes before retaining: if the op's forward throws, the exception leaves this function
  // and the tape is not given a share in the Python object.
  tape.run_op(op);
  tape.retain(python_share(std::move(python_op)));
}

// Unlike the tensor operations, this has no input to check; it allocates directly on the active
// tape and wraps the result in the same way as they do.
py::object alloc_tensor(int rows, int cols, bool requires_grad) {
  return active_tape_tensor(autograd::get_active_tape()->alloc_tensor(rows, cols, requires_grad));
}

}  // namespace

// The argument names given here are part of the Python interface, since callers may pass them as
// keywords; renaming one breaks such calls.
void bind_tape_functions(py::module_& m) {
  m.def("add", &add, py::arg("a"), py::arg("b"),
        "\nAdd two tensors of the same shape on the active tape.\n\n"
        "Usable inside a model's forward: the sum is recorded, replayed by the\n"
        "training loop and differentiated into both inputs.\n\n"
        "Args:\n  a: Tensor of the active tape.\n  b: Tensor of the active tape, shaped like a.\n\n"
        "Returns:\n  The tape-owned sum.\n");
  m.def("concat", &concat, py::arg("tensors"),
        "\nJoin tensors column-wise on the active tape.\n\n"
        "Usable inside a model's forward: the join is recorded, replayed by the\n"
        "training loop and differentiated into every input.\n\n"
        "Args:\n  tensors: Tensors of the active tape with equal row counts, in column order.\n\n"
        "Returns:\n  The tape-owned tensor holding their columns side by side.\n");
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
  m.def("alloc_tensor", &alloc_tensor, py::arg("rows"), py::arg("cols"), py::arg("requires_grad") = true,
        "\nAllocate a tensor from the active tape's arena.\n\n"
        "Usable inside a model's forward, for the outputs of a Python op passed to\n"
        "record. The tensor keeps the tape alive while Python holds it.\n\n"
        "Args:\n  rows: Number of rows.\n  cols: Number of columns.\n"
        "  requires_grad: Whether the tensor participates in autograd.\n\n"
        "Returns:\n  The tape-owned tensor; its values are unspecified until written.\n");
  // The op's output tensors must exist before this call, typically from alloc_tensor, because the
  // forward runs at once and not at the first replay.
  m.def("record", &record, py::arg("op"),
        "\nRun an op's forward now and record it on the active tape.\n\n"
        "Usable inside a model's forward: the training loop replays the op's\n"
        "forward and backward with every batch, taking the interpreter lock for\n"
        "them. The tape keeps the op alive for as long as it may replay it.\n\n"
        "Args:\n  op: The op, whose tensors are already allocated.\n");
}

OSTREL_BINDING(Stage::Foundation, 8, bind_tape_functions)

}  // namespace varnik::bindings
