#pragma once
// The module's registration groups, run in order A to E by the initialiser, and
// the per-class binders each group calls. Every base is registered before the
// classes derived from it, and every class before a signature that names it.

#include <pybind11/pybind11.h>

namespace varnik::bindings {

namespace py = pybind11;

// A: set_seed, set_num_threads and get_num_threads, Tensor, Op, Tape, Layer,
// Module, DataLoader.
void register_group_a(py::module_& m);
// B: losses and regularisers.
void register_group_b(py::module_& m);
// C: optimisers and schedulers.
void register_group_c(py::module_& m);
// D: concrete layers.
void register_group_d(py::module_& m);
// E: JITGraph.
void register_group_e(py::module_& m);

void bind_threads(py::module_& m);
void bind_tensor(py::module_& m);
void bind_op(py::module_& m);
void bind_tape(py::module_& m);
void bind_layer(py::module_& m);
void bind_module(py::module_& m);
void bind_dataloader(py::module_& m);

void bind_dense_layer(py::module_& m);
void bind_activation_layers(py::module_& m);
void bind_batchnorm_layer(py::module_& m);
void bind_conv_layer(py::module_& m);

}  // namespace varnik::bindings
