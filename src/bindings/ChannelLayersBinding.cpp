/*
 * Exposes two layers for channel-major images to Python: batch normalisation per channel and
 * global average pooling. Both take rows of flattened images and are told only the number of
 * channels, not the height or width.
 */
#include "bindings/BindingRegistry.h"
#include "bindings/Conversions.h"
#include "bindings/LayerForward.h"
#include "layers/BatchNorm2dLayer.h"
#include "layers/GlobalAvgPool2dLayer.h"

#include <memory>

namespace varnik::bindings {

using core::Layer;
using layers::BatchNorm2dLayer;
using layers::GlobalAvgPool2dLayer;

// Both classes name Layer as their base, so it must be registered before this runs. Neither refers
// to the other, so their order here is free.
void bind_channel_layers(py::module_& m) {
  py::class_<BatchNorm2dLayer, Layer, std::shared_ptr<BatchNorm2dLayer>> batch_norm(
      m, "BatchNorm2dLayer",
      "\nApplies Batch Normalization per channel of channel-major images, one sample per row.\n\n"
      "Each channel is normalised over the batch and all its positions (N * H * W values).\n");
  // With 8 images of 4 x 4 positions, each channel is normalised over 8 * 4 * 4 = 128 values.
  batch_norm.def(py::init<int, float, float>(), py::arg("num_channels"), py::arg("eps") = 1e-5f,
                 py::arg("momentum") = 0.1f,
                 "\nConstruct a per-channel Batch Normalization layer.\n\n"
                 "Args:\n  num_channels: Number of image channels.\n"
                 "  eps: Value added to denominator for numerical stability.\n"
                 "  momentum: Value used for running mean and variance computation.\n");
  def_forward(batch_norm, "BatchNorm2dLayer.forward", "\nNormalise the incoming images channel by channel.\n");

  py::class_<GlobalAvgPool2dLayer, Layer, std::shared_ptr<GlobalAvgPool2dLayer>> global_pool(
      m, "GlobalAvgPool2dLayer",
      "\nAverages every channel of channel-major images over all its positions:\n"
      "(N, C * H * W) becomes (N, C).\n");
  global_pool.def(py::init<int>(), py::arg("num_channels"),
                  "\nConstruct a global average pooling layer.\n\nArgs:\n  num_channels: Number of image channels.\n");
  // Two images of 3 channels and 4 x 4 positions arrive as 2 x 48 and leave as 2 x 3.
  def_forward(global_pool, "GlobalAvgPool2dLayer.forward", "\nAverage each channel of the incoming images.\n");
}

OSTREL_BINDING(Stage::Layers, 0, bind_channel_layers)

}  // namespace varnik::bindings
