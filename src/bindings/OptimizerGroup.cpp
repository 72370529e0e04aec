/*
 * Exposes the optimizers and learning rate schedulers to Python and attaches readable messages for
 * bad constructor arguments. A single function registers each base before its derived classes,
 * because pybind11 looks the base up when a derived class is created. The optimizer class objects
 * stay in local variables so that, once all classes exist, the argument rules can be attached to
 * their constructors. The names and shared_ptr holders given here are also what the pickling code
 * relies on when it fetches SGD, Adam and AdamW from the module.
 */
#include "autograd/ArgumentChecks.h"
#include "bindings/ArgumentErrors.h"
#include "bindings/BindingRegistry.h"
#include "core/Adam.h"
#include "core/AdamW.h"
#include "core/CosineAnnealingLR.h"
#include "core/ExclusiveUse.h"
#include "core/Optimizer.h"
#include "core/SGD.h"
#include "core/Scheduler.h"
#include "core/StepLR.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace varnik::bindings {

using core::Adam;
using core::AdamW;
using core::CosineAnnealingLR;
using core::Optimizer;
using core::Scheduler;
using core::SGD;
using core::StepLR;

void register_optimizers(py::module_& m) {
  // No constructor is bound, so Python can use this type only through its subclasses. The
  // shared_ptr holder lets a scheduler's optimizer argument share ownership with the Python
  // object, and the derived classes have to use the same kind of holder.
  py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", "\nBase class for parameter update rules.\n")
      .def_property(
          "learning_rate", &Optimizer::get_learning_rate,
          [](Optimizer& self, float learning_rate) {
            // Checked before the claim below, so a rejected value leaves both the rate and the
            // optimizer's use state untouched.
            autograd::require_non_negative("Optimizer.learning_rate", "learning_rate", learning_rate);
            // A named local, because the claim on engine_use has to last until the new rate is
            // stored; an unnamed temporary would end it before the next line.
            const core::ExclusiveUse use("Optimizer.learning_rate", {}, {&self.engine_use, "the optimizer"});
            self.set_learning_rate(learning_rate);
          },
          "\nStep size of the next update; schedulers change it between epochs.\n");
  py::class_<SGD, Optimizer, std::shared_ptr<SGD>> sgd(m, "SGD", "\nPlain stochastic gradient descent optimizer.\n");
  // The template types follow the C++ constructor's order, which pickling repeats when it rebuilds
  // the object. Only learning_rate may be positional: SGD(0.1, momentum=0.9) works, SGD(0.1, 0.9)
  // raises TypeError.
  sgd.def(py::init<float, float, bool, float>(), py::arg("learning_rate") = 0.01f, py::kw_only(),
           py::arg("momentum") = 0.0f, py::arg("nesterov") = false, py::arg("weight_decay") = 0.0f,
           "\nConstruct SGD with the supplied learning rate.\n\n"
           "Args:\n  learning_rate: Step size used for parameter updates.\n");
  py::class_<Adam, Optimizer, std::shared_ptr<Adam>> adam(m, "Adam",
                                                          "\nAdam optimizer with first/second moment estimates.\n");
  adam.def(py::init<float, float, float, float, float, bool>(), py::arg("learning_rate") = 0.001f, py::kw_only(),
           py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f, py::arg("eps") = 1e-8f,
           py::arg("weight_decay") = 0.0f, py::arg("decoupled_weight_decay") = false,
           "\nConstruct Adam with the supplied learning rate.\n\n"
           "Args:\n  learning_rate: Base step size used for updates.\n");

  py::class_<Scheduler, std::shared_ptr<Scheduler>>(m, "Scheduler", "\nBase class for learning rate scheduling.\n");
  // None for optimizer passes the binding as an empty pointer; StepLR refuses it.
  py::class_<StepLR, Scheduler, std::shared_ptr<StepLR>>(
      m, "StepLR", "\nDecays the learning rate of each parameter group by gamma every step_size epochs.\n")
      .def(py::init<std::shared_ptr<Optimizer>, int32_t, float>(), py::arg("optimizer"), py::arg("step_size"),
           py::arg("gamma") = 0.1f)
      .def("step", &Scheduler::step);

  // Additions beyond the classes above, registered after them.
  py::class_<AdamW, Adam, std::shared_ptr<AdamW>> adamw(m, "AdamW", "\nAdam with decoupled weight decay.\n");
  // There is no decoupled_weight_decay argument here, and weight_decay defaults to 0.01 where Adam
  // has 0. With both defaults the factor per step is 1 - 0.001 * 0.01 = 0.99999.
  adamw.def(py::init<float, float, float, float, float>(), py::arg("learning_rate") = 0.001f, py::kw_only(),
           py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f, py::arg("eps") = 1e-8f,
           py::arg("weight_decay") = 0.01f,
           "\nConstruct AdamW.\n\n"
           "Args:\n  learning_rate: Base step size used for updates.\n"
           "  beta1, beta2: Decay rates of the first and second moment estimates, in [0, 1).\n"
           "  eps: Added to the denominator for numerical stability.\n"
           "  weight_decay: Each step first multiplies every parameter by 1 - learning_rate * weight_decay.\n");
  // For example, from 0.1 with eta_min 0 and t_max 10, the half cosine passes 0.05 at epoch 5.
  py::class_<CosineAnnealingLR, Scheduler, std::shared_ptr<CosineAnnealingLR>>(
      m, "CosineAnnealingLR",
      "\nAnneals the learning rate from its starting value to eta_min along a half cosine over t_max epochs.\n")
      .def(py::init<std::shared_ptr<Optimizer>, int32_t, float>(), py::arg("optimizer"), py::arg("t_max"),
           py::arg("eta_min") = 0.0f)
      .def("step", &Scheduler::step);

  // Rules shared by several constructors are built once. Each names its argument and the type it
  // has in py::init, so renaming or retyping an argument above means changing its rule too.
  const ValueRule rate = value_rule<float>("learning_rate", "a non-negative float");
  const ValueRule weight_decay = value_rule<float>("weight_decay", "a non-negative float");
  const std::vector<ValueRule> moments{value_rule<float>("beta1", "a float in [0, 1)"),
                                       value_rule<float>("beta2", "a float in [0, 1)"),
                                       value_rule<float>("eps", "a non-negative float")};
  explain_argument_errors(sgd, "__init__", "SGD",
                          {rate, value_rule<float>("momentum", "a float in [0, 1)"),
                           value_rule<bool>("nesterov", "True or False"), weight_decay});
  // Starts as a copy of the three moment rules and grows to the five arguments of AdamW. The order
  // differs from the constructor's, as each rule carries its argument's name.
  std::vector<ValueRule> adam_rules = moments;
  adam_rules.insert(adam_rules.end(), {rate, weight_decay});
  explain_argument_errors(adamw, "__init__", "AdamW", adam_rules);
  // Added only after AdamW has received its rules, since this flag exists on Adam alone.
  adam_rules.push_back(value_rule<bool>("decoupled_weight_decay", "True or False"));
  explain_argument_errors(adam, "__init__", "Adam", adam_rules);
}

OSTREL_BINDING(Stage::Optimizers, 0, register_optimizers)

}  // namespace varnik::bindings
