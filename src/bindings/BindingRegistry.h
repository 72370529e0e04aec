#pragma once
// Bindings register themselves. Each binding file ends with one line such as
//
//   OSTREL_BINDING(Stage::Layers, 0, bind_dense_layer)
//
// and the module initialiser runs every registered binder once, in stage order,
// then by rank within a stage, then by binder name (so the order never depends
// on the link order of the files). Nothing else lists the binders: a new binding
// is one new file.
//
// pybind11 needs every base class registered before the classes derived from
// it, and every class before a signature that names it (or the signature shows
// the C++ name). Put a binder in the stage of its family and give it a rank above
// that of every binder in the same stage whose classes it derives from or names.

#include <pybind11/pybind11.h>

namespace varnik::bindings {

namespace py = pybind11;

enum class Stage {
  // The exception translator, set_seed, threads, Tensor, Op, Tape, Layer,
  // Module, DataLoader and the functions on the active tape (ranks 0 to 8).
  Foundation,
  Losses,      // losses and regularisers
  Optimizers,  // optimisers and schedulers
  Layers,      // the concrete layers, each deriving from Layer only
  Training,    // JITGraph
  Finish,      // __version__, looked up on first access
};

using Binder = void (*)(py::module_&);

// Adds a binder; returns true so that a namespace-scope constant can call it
// during static initialisation.
bool register_binder(Stage stage, int rank, const char* name, Binder binder);

// Runs every registered binder on m, in the order described above.
void run_binders(py::module_& m);

}  // namespace varnik::bindings

#define OSTREL_BINDING(stage, rank, binder)                                                    \
  namespace {                                                                                 \
  [[maybe_unused]] const bool binder##_registered =                                            \
      ::varnik::bindings::register_binder(::varnik::bindings::stage, rank, #binder, &binder); \
  }
