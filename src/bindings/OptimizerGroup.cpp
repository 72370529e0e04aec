#include "bindings/Registration.h"
#include "core/Adam.h"
#include "core/Optimizer.h"
#include "core/SGD.h"
#include "core/Scheduler.h"
#include "core/StepLR.h"

#include <cstdint>
#include <memory>

namespace varnik::bindings {

using core::Adam;
using core::Optimizer;
using core::Scheduler;
using core::SGD;
using core::StepLR;

void register_optimizers(py::module_& m) {
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", "\nBase class for parameter update rules.\n");
  py::class_<SGD, Optimizer, std::shared_ptr<SGD>>(m, "SGD", "\nPlain stochastic gradient descent optimizer.\n")
      .def(py::init<float>(), py::arg("learning_rate") = 0.01f,
           "\nConstruct SGD with the supplied learning rate.\n\n"
           "Args:\n  learning_rate: Step size used for parameter updates.\n");
  py::class_<Adam, Optimizer, std::shared_ptr<Adam>>(m, "Adam",
                                                     "\nAdam optimizer with first/second moment estimates.\n")
      .def(py::init<float>(), py::arg("learning_rate") = 0.001f,
           "\nConstruct Adam with the supplied learning rate.\n\n"
           "Args:\n  learning_rate: Base step size used for updates.\n");

  py::class_<Scheduler, std::shared_ptr<Scheduler>>(m, "Scheduler", "\nBase class for learning rate scheduling.\n");
  // None for optimizer passes the binding as an empty pointer; StepLR refuses it.
  py::class_<StepLR, Scheduler, std::shared_ptr<StepLR>>(
      m, "StepLR", "\nDecays the learning rate of each parameter group by gamma every step_size epochs.\n")
      .def(py::init<std::shared_ptr<Optimizer>, int32_t, float>(), py::arg("optimizer"), py::arg("step_size"),
           py::arg("gamma") = 0.1f)
      .def("step", &Scheduler::step);
}

}  // namespace varnik::bindings
