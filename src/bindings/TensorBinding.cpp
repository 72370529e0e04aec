/*
 * Exposes Tensor to Python with its values, gradient and gradient flag as properties. Reads of the
 * matrices return views tied to the tensor's Python object, while writes go through
 * core::change_tensor. No constructor is bound, so Python obtains tensors from other calls.
 */
#include "bindings/Conversions.h"
#include "bindings/BindingRegistry.h"
#include "bindings/TensorRepr.h"
#include "core/ModelUser.h"

namespace varnik::bindings {

using autograd::Matrix;
using autograd::Tensor;

// The matrix getters take py::object instead of Tensor& because view_of needs the owning Python
// object as well as the matrix. Each setter wraps its assignment in a lambda, so the write happens
// under the control of change_tensor, which also receives the property's name.
void bind_tensor(py::module_& m) {
  py::class_<Tensor>(m, "Tensor",
                     "\nDense value-and-gradient container used by the autograd engine.\n\n"
                     "Tensors store the forward value in row-major Eigen storage and, when\n"
                     "gradients are enabled, a matching gradient buffer that is accumulated during\n"
                     "backpropagation.\n")
      .def_property(
          "data", [](py::object self) { return view_of(self.cast<Tensor&>().data, self); },
          [](Tensor& self, const Matrix& value) { core::change_tensor("Tensor.data", self, [&] { self.data = value; }); })
      .def_property(
          "grad", [](py::object self) { return view_of(self.cast<Tensor&>().grad, self); },
          [](Tensor& self, const Matrix& value) { core::change_tensor("Tensor.grad", self, [&] { self.grad = value; }); })
      .def_property(
          "requires_grad", [](const Tensor& self) { return self.requires_grad; },
          [](Tensor& self, bool value) {
            // The lambda writes the flag alone; it does not touch the data or grad matrices.
            core::change_tensor("Tensor.requires_grad", self, [&] { self.requires_grad = value; });
          })
      .def("__repr__", &tensor_repr);
}

OSTREL_BINDING(Stage::Foundation, 2, bind_tensor)

}  // namespace varnik::bindings
