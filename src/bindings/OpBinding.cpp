#include "autograd/Op.h"
#include "bindings/BindingRegistry.h"

#include <memory>

namespace varnik::bindings {

using autograd::Op;

// Calls the forward/backward that a Python subclass of Op defines. Without one
// (the subclass does not define it, or its Python object is gone) the call fails
// with the pure-virtual message.
class PyOp : public Op {
 public:
  void forward() override { call_override("forward"); }
  void backward() override { call_override("backward"); }

 private:
  void call_override(const char* name) {
    {
      pybind11::gil_scoped_acquire gil;
      pybind11::function override = pybind11::get_override(static_cast<const Op*>(this), name);
      if (override) {
        override();
        return;
      }
    }
    pybind11::pybind11_fail(std::string("Tried to call pure virtual function \"varnik::autograd::Op::") + name + "\"");
  }
};

void bind_op(py::module_& m) {
  py::class_<Op, PyOp, std::shared_ptr<Op>>(
      m, "Op",
      "\nBase interface for a differentiable primitive recorded on the tape.\n\n"
      "Ops encapsulate a forward computation together with its adjoint so the tape\n"
      "can replay the graph without heap allocations in the training loop.\n")
      .def(py::init<>())
      .def("forward", &Op::forward, "\nExecute the forward pass for the primitive.\n")
      .def("backward", &Op::backward, "\nAccumulate gradients for the primitive inputs.\n");
}

OSTREL_BINDING(Stage::Foundation, 3, bind_op)

}  // namespace varnik::bindings
