#include "bindings/Conversions.h"
#include "bindings/Registration.h"
#include "layers/BatchNorm1dLayer.h"

#include <memory>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;
using layers::BatchNorm1dLayer;

namespace {

// The input must belong to the active tape; the output keeps that tape alive.
py::object forward_on_active_tape(BatchNorm1dLayer& layer, Tensor* input) {
  require_on_active_tape(input, "BatchNorm1dLayer.forward");
  return active_tape_tensor(layer.forward(input));
}

}  // namespace

void bind_batchnorm_layer(py::module_& m) {
  py::class_<BatchNorm1dLayer, Layer, std::shared_ptr<BatchNorm1dLayer>>(
      m, "BatchNorm1dLayer", "\nApplies Batch Normalization over a 1D input tensor.\n")
      .def(py::init<int, float, float>(), py::arg("num_features"), py::arg("eps") = 1e-5f,
           py::arg("momentum") = 0.1f,
           "\nConstruct a Batch Normalization layer.\n\n"
           "Args:\n  num_features: Number of features in the input.\n"
           "  eps: Value added to denominator for numerical stability.\n"
           "  momentum: Value used for running mean and variance computation.\n")
      .def("forward", &forward_on_active_tape)
      .def("__call__", &forward_on_active_tape);
}

}  // namespace varnik::bindings
