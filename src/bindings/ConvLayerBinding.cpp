/*
 * Exposes the convolution layer to Python as a subclass of Layer, held by shared_ptr so that
 * Python and a recording tape can own the same object. Construction goes through a factory lambda,
 * while forward and __call__ share the path that def_forward sets up.
 */
#include "bindings/Conversions.h"
#include "bindings/ImageArguments.h"
#include "bindings/LayerForward.h"
#include "bindings/BindingRegistry.h"
#include "layers/Conv2dLayer.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;
using layers::Conv2dLayer;

void bind_conv_layer(py::module_& m) {
  py::class_<Conv2dLayer, Layer, std::shared_ptr<Conv2dLayer>> cls(m, "Conv2dLayer",
                                                                   "\nApplies a 2D convolution over an input signal.\n");
  // in_h and in_w may be left to the first input; kernel_size then comes by keyword.
  cls.def(py::init([](int in_channels, int out_channels, std::optional<int> in_h, std::optional<int> in_w,
                      std::optional<int> kernel_size, int stride, int pad, std::optional<uint32_t> seed) {
            // An omitted kernel_size arrives as an empty optional; required_kernel_size turns it
            // into a TypeError while the arguments are evaluated, before any layer exists.
            return std::make_shared<Conv2dLayer>(in_channels, out_channels, in_h, in_w,
                                                 required_kernel_size(kernel_size, "Conv2dLayer"), stride, pad, seed);
          }),
          py::arg("in_channels"), py::arg("out_channels"), py::arg("in_h") = py::none(), py::arg("in_w") = py::none(),
          py::arg("kernel_size") = py::none(), py::arg("stride") = 1, py::arg("pad") = 0, py::kw_only(),
          py::arg("seed") = py::none(), "\nConstruct a 2D Convolutional Layer.\n");
  def_forward(cls, "Conv2dLayer.forward");
}

// pybind11 refuses a class whose base is not registered yet, so bind_layer has to run before this.
OSTREL_BINDING(Stage::Layers, 0, bind_conv_layer)

}  // namespace varnik::bindings
