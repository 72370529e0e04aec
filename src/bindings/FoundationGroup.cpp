#include "autograd/MissingArgument.h"
#include "autograd/Random.h"
#include "bindings/ArgumentErrors.h"
#include "bindings/BindingRegistry.h"

#include <cstdint>
#include <exception>

namespace varnik::bindings {

void register_foundation(py::module_& m) {
  // A missing engine object is a TypeError, as the binding library reports every
  // other argument of the wrong type.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const autograd::MissingArgument& e) {
      py::set_error(PyExc_TypeError, e.what());
    }
  });
  m.def("set_seed", &autograd::set_seed, py::arg("seed"),
        "\nSeed the shared RNGs to make initialization, shuffling, and dropout repeatable.\n\n"
        "Args:\n  seed: Seed value to apply to the global generators.\n");
  explain_argument_errors(m, "set_seed", "set_seed",
                          {value_rule<uint32_t>("seed", "an integer from 0 to 4294967295 (2**32 - 1)")});
}

OSTREL_BINDING(Stage::Foundation, 0, register_foundation)

}  // namespace varnik::bindings
