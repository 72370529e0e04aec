/*
 * Exposes the autograd tape to Python, so that a script can allocate tensors, record ops, replay
 * them backward and reset the tape by hand. Python and C++ share the tape through a shared_ptr,
 * while its tensors stay owned by the tape and reach Python as non-owning references.
 */
#include "autograd/Tape.h"
#include "bindings/Conversions.h"
#include "bindings/BindingRegistry.h"

#include <memory>

namespace varnik::bindings {

using autograd::Matrix;
using autograd::Op;
using autograd::Tape;
using autograd::Tensor;

// Both tensor-returning methods name their return policy because pybind11's default for a raw
// pointer is to take ownership: Python would then delete memory that belongs to the tape.
// push_tensor is overloaded, so overload_cast picks the version taking a matrix and a flag.
// record_ops is both a constructor argument and a writable property, so recording can be switched
// on an existing tape.
void bind_tape(py::module_& m) {
  // Tensors handed out keep the tape alive (reference_internal).
  py::class_<Tape, std::shared_ptr<Tape>>(
      m, "Tape",
      "\nArena-style memory allocator and operation replay log.\n\n"
      "The tape owns all transient tensors it allocates. Callers receive raw\n"
      "pointers for convenience, but the lifetime is tied to the tape and must not\n"
      "be managed manually.\n")
      .def(py::init<bool>(), py::arg("record_ops") = true,
           "\nConstruct a tape that optionally records ops for replay.\n\nArgs:\n"
           "  record_ops: Whether ops should be stored for backward replay.\n")
      .def_property("record_ops", &Tape::record_ops, &Tape::set_record_ops)
      .def("alloc_tensor", &Tape::alloc_tensor, py::arg("rows"), py::arg("cols"), py::arg("requires_grad") = true,
           py::return_value_policy::reference_internal,
           "\nAllocate a tensor from the tape's arena.\n\nArgs:\n  rows: Number of rows.\n"
           "  cols: Number of columns.\n  requires_grad: Whether the tensor participates in autograd.\n\n"
           "Returns:\n  Pointer to the tape-owned tensor.\n")
      .def("push_tensor", py::overload_cast<const Matrix&, bool>(&Tape::push_tensor), py::arg("data"),
           py::arg("requires_grad") = true, py::return_value_policy::reference_internal,
           "\nCopy a dense matrix into tape-owned storage.\n\nArgs:\n  data: Matrix value to push.\n"
           "  requires_grad: Whether the resulting tensor requires gradients.\n\n"
           "Returns:\n  Pointer to the tape-owned tensor.\n")
      .def("record_op", &Tape::record_op, py::arg("op"), "\nRecord an op for future replay if recording is enabled.\n")
      .def("backward", &Tape::backward, "\nAlias for replaying the backward pass.\n")
      .def("reset", &Tape::reset, "\nClear the recorded graph and rewind arena allocation.\n");
}

OSTREL_BINDING(Stage::Foundation, 4, bind_tape)

}  // namespace varnik::bindings
