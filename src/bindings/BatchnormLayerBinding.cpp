/*
 * Exposes batch normalisation over feature columns to Python as a Layer subclass held by
 * shared_ptr, with its constructor and forward call.
 */
#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "layers/BatchNorm1dLayer.h"

#include <memory>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;
using layers::BatchNorm1dLayer;

void bind_batchnorm_layer(py::module_& m) {
  py::class_<BatchNorm1dLayer, Layer, std::shared_ptr<BatchNorm1dLayer>> cls(
      m, "BatchNorm1dLayer", "\nApplies Batch Normalization over a 1D input tensor.\n");
  // Only num_features is required: BatchNorm1dLayer(64) takes eps 1e-5 and momentum 0.1.
  cls.def(py::init<int, float, float>(), py::arg("num_features"), py::arg("eps") = 1e-5f,
           py::arg("momentum") = 0.1f,
           "\nConstruct a Batch Normalization layer.\n\n"
           "Args:\n  num_features: Number of features in the input.\n"
           "  eps: Value added to denominator for numerical stability.\n"
           "  momentum: Value used for running mean and variance computation.\n");
  def_forward(cls, "BatchNorm1dLayer.forward");
}

// The Layers stage runs after Foundation, which registers the Layer base this class needs.
OSTREL_BINDING(Stage::Layers, 0, bind_batchnorm_layer)

}  // namespace varnik::bindings
