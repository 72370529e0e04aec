/*
 * Exposes max and average pooling layers to Python, both built through one factory template. The
 * factory turns the optional Python arguments into a C++ constructor call, resolving kernel_size
 * on the way, while the image size and stride may stay empty and are passed on as such. Each class
 * then gets its forward method from the shared def_forward helper, under a name used to identify
 * the call.
 */
#include "bindings/Conversions.h"
#include "bindings/ImageArguments.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "layers/AvgPool2dLayer.h"
#include "layers/MaxPool2dLayer.h"

#include <memory>
#include <optional>

namespace varnik::bindings {

using core::Layer;
using layers::AvgPool2dLayer;
using layers::MaxPool2dLayer;

namespace {

// in_h and in_w may be left to the first input; kernel_size then comes by keyword.
template <typename Pool>
auto pooling_factory(const char* who) {
  // The lambda keeps only the pointer who, so the text must outlive the binding; the string
  // literals passed below do. It runs on each construction from Python, whereas unpickling builds
  // the layer directly.
  return [who](int channels, std::optional<int> in_h, std::optional<int> in_w, std::optional<int> kernel_size,
               std::optional<int> stride, int pad) {
    // kernel_size is optional only in the signature, because it follows arguments that can be
    // omitted. MaxPool2dLayer(3, kernel_size=2) leaves the image size open, while
    // MaxPool2dLayer(3, 28, 28, 2) fixes it.
    return std::make_shared<Pool>(channels, in_h, in_w, required_kernel_size(kernel_size, who), stride, pad);
  };
}

}  // namespace

void bind_pooling_layers(py::module_& m) {
  // Layer has to be registered already, or pybind11 fails when this class is created.
  py::class_<MaxPool2dLayer, Layer, std::shared_ptr<MaxPool2dLayer>> max_pool(
      m, "MaxPool2dLayer",
      "\nApplies 2D max pooling over channel-major images, one sample per row.\n\n"
      "Each output is the largest value under its window. On ties the first\n"
      "maximum in the window's row-major order is chosen, and it alone receives\n"
      "the gradient. Padding is never chosen.\n");
  max_pool.def(py::init(pooling_factory<MaxPool2dLayer>("MaxPool2dLayer")), py::arg("channels"), py::arg("in_h") = py::none(),
           py::arg("in_w") = py::none(), py::arg("kernel_size") = py::none(), py::arg("stride") = py::none(),
           py::arg("pad") = 0,
           "\nConstruct a 2D max pooling layer.\n\nArgs:\n  channels: Number of image channels.\n"
           "  in_h: Image height.\n  in_w: Image width.\n  kernel_size: Side of the square window.\n"
           "  stride: Step between windows; None means kernel_size.\n"
           "  pad: Padding on every side, less than kernel_size.\n");
  def_forward(max_pool, "MaxPool2dLayer.forward");

  py::class_<AvgPool2dLayer, Layer, std::shared_ptr<AvgPool2dLayer>> avg_pool(
      m, "AvgPool2dLayer",
      "\nApplies 2D average pooling over channel-major images, one sample per row.\n\n"
      "Each output is the sum under its window divided by kernel_size**2: padding\n"
      "counts as zeros.\n");
  // Same argument names, order and defaults as for max pooling, so the two layers can be swapped
  // in a model without touching the call.
  avg_pool.def(py::init(pooling_factory<AvgPool2dLayer>("AvgPool2dLayer")), py::arg("channels"), py::arg("in_h") = py::none(),
           py::arg("in_w") = py::none(), py::arg("kernel_size") = py::none(), py::arg("stride") = py::none(),
           py::arg("pad") = 0,
           "\nConstruct a 2D average pooling layer.\n\nArgs:\n  channels: Number of image channels.\n"
           "  in_h: Image height.\n  in_w: Image width.\n  kernel_size: Side of the square window.\n"
           "  stride: Step between windows; None means kernel_size.\n"
           "  pad: Padding on every side, less than kernel_size.\n");
  def_forward(avg_pool, "AvgPool2dLayer.forward");
}

OSTREL_BINDING(Stage::Layers, 0, bind_pooling_layers)

}  // namespace varnik::bindings
