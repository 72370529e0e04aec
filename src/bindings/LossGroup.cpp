/*
 * Exposes the losses and regularizers to Python. Loss and Regularizer are bound without
 * constructors, as bases for the concrete classes. Only Loss binds forward, so in Python each
 * concrete loss inherits that one entry point, together with the claim it makes on the loss
 * object.
 */
#include "bindings/BindingRegistry.h"
#include "core/BCEWithLogitsLoss.h"
#include "core/ExclusiveUse.h"
#include "core/L2Regularizer.h"
#include "core/Loss.h"
#include "core/MSELoss.h"
#include "core/Regularizer.h"
#include "core/SoftmaxCrossEntropyLoss.h"

#include <memory>

namespace varnik::bindings {

using autograd::Tensor;
using core::BCEWithLogitsLoss;
using core::L2Regularizer;
using core::Loss;
using core::MSELoss;
using core::Regularizer;
using core::SoftmaxCrossEntropyLoss;

void register_losses(py::module_& m) {
  // The tensors are borrowed for the call without keep-alive; None reaches the
  // engine as a null pointer, which forward refuses.
  py::class_<Loss, std::shared_ptr<Loss>>(m, "Loss", "\nObjective function that produces a scalar training signal.\n")
      .def(
          "forward",
          [](Loss& self, Tensor* predictions, Tensor* targets) {
            // Held until forward returns, so the claim covers the whole computation.
            const core::ExclusiveUse use("Loss.forward", {}, {&self.engine_use, "the loss"});
            return self.forward(predictions, targets);
          },
          py::arg("predictions"), py::arg("targets"),
           "\nBind tensors and compute the forward loss.\n");
  // pybind11 looks up the base when a derived class is registered, so this has to stay after Loss;
  // the same holds for L2Regularizer and Regularizer.
  py::class_<MSELoss, Loss, std::shared_ptr<MSELoss>>(m, "MSELoss", "\nMean-squared-error objective for regression.\n")
      .def(py::init<>());
  // class_indices is keyword-only and exposed as a read-only property, so Python chooses the
  // target layout once, at construction.
  py::class_<SoftmaxCrossEntropyLoss, Loss, std::shared_ptr<SoftmaxCrossEntropyLoss>>(
      m, "SoftmaxCrossEntropyLoss", "\nNumerically stable softmax cross-entropy for classification.\n")
      .def(py::init<bool>(), py::kw_only(), py::arg("class_indices") = false)
      .def_property_readonly("class_indices", &SoftmaxCrossEntropyLoss::class_indices,
                             "\nWhether targets are one column of class ids rather than one-hot rows.\n");

  py::class_<Regularizer, std::shared_ptr<Regularizer>>(
      m, "Regularizer", "\nPenalty term applied to trainable parameters during optimization.\n");
  // Only the constructor is bound here: Python sets l2 when it creates the object and gets no
  // property to read or change it.
  py::class_<L2Regularizer, Regularizer, std::shared_ptr<L2Regularizer>>(m, "L2Regularizer",
                                                                         "\nL2 weight decay regularizer.\n")
      .def(py::init<float>(), py::arg("l2") = 1e-4f,
           "\nConstruct the regularizer with the desired penalty strength.\n\n"
           "Args:\n  l2: Coefficient applied to the squared-norm penalty.\n");

  // Added beyond the specified losses; registered after them.
  py::class_<BCEWithLogitsLoss, Loss, std::shared_ptr<BCEWithLogitsLoss>>(
      m, "BCEWithLogitsLoss",
      "\nBinary cross-entropy on logits for binary and multi-label outputs, stable for large logits.\n")
      .def(py::init<>());
}

OSTREL_BINDING(Stage::Losses, 0, register_losses)

}  // namespace varnik::bindings
