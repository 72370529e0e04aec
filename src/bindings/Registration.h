#pragma once
// The module's five registration groups, run by the initialiser in the order
// declared here, and the per-class binders each group calls. Every base is registered before the
// classes derived from it, and every class before a signature that names it.

#include <pybind11/pybind11.h>

namespace varnik::bindings {

namespace py = pybind11;

// 1: set_seed, set_num_threads and get_num_threads, Tensor, Op, Tape, Layer,
// Module, DataLoader, the functions on the active tape.
void register_foundation(py::module_& m);
// 2: losses and regularisers.
void register_losses(py::module_& m);
// 3: optimisers and schedulers.
void register_optimizers(py::module_& m);
// 4: concrete layers.
void register_layers(py::module_& m);
// 5: JITGraph.
void register_training(py::module_& m);
// After the groups: __version__, looked up on first access.
void add_package_version(py::module_& m);
// After the groups: pickling and copying of layers and optimisers.
void add_pickling(py::module_& m);
// After the groups: export_onnx.
void add_onnx_export(py::module_& m);

void bind_threads(py::module_& m);
void bind_tensor(py::module_& m);
void bind_op(py::module_& m);
void bind_tape(py::module_& m);
void bind_layer(py::module_& m);
void bind_module(py::module_& m);
void bind_dataloader(py::module_& m);
// add, concat, alloc_tensor and record: module functions on the active tape.
void bind_tape_functions(py::module_& m);

void bind_dense_layer(py::module_& m);
void bind_activation_layers(py::module_& m);
void bind_batchnorm_layer(py::module_& m);
void bind_conv_layer(py::module_& m);
void bind_pooling_layers(py::module_& m);

}  // namespace varnik::bindings
