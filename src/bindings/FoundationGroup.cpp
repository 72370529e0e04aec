#include "autograd/Random.h"
#include "bindings/Registration.h"

namespace varnik::bindings {

void register_foundation(py::module_& m) {
  m.def("set_seed", &autograd::set_seed, py::arg("seed"),
        "\nSeed the shared RNGs to make initialization, shuffling, and dropout repeatable.\n\n"
        "Args:\n  seed: Seed value to apply to the global generators.\n");
  bind_threads(m);
  bind_tensor(m);
  bind_op(m);
  bind_tape(m);
  bind_layer(m);
  bind_module(m);
  bind_dataloader(m);
  bind_tape_functions(m);
}

}  // namespace varnik::bindings
