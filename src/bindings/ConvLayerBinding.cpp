#include "bindings/Conversions.h"
#include "bindings/Registration.h"
#include "layers/Conv2dLayer.h"

#include <memory>

namespace varnik::bindings {

using autograd::Tensor;
using core::Layer;
using layers::Conv2dLayer;

namespace {

// The input must belong to the active tape; the output keeps that tape alive.
py::object forward_on_active_tape(Conv2dLayer& layer, Tensor* input) {
  require_on_active_tape(input, "Conv2dLayer.forward");
  return active_tape_tensor(layer.forward(input));
}

}  // namespace

void bind_conv_layer(py::module_& m) {
  py::class_<Conv2dLayer, Layer, std::shared_ptr<Conv2dLayer>>(m, "Conv2dLayer",
                                                               "\nApplies a 2D convolution over an input signal.\n")
      .def(py::init<int, int, int, int, int, int, int>(), py::arg("in_channels"), py::arg("out_channels"),
           py::arg("in_h"), py::arg("in_w"), py::arg("kernel_size"), py::arg("stride") = 1, py::arg("pad") = 0,
           "\nConstruct a 2D Convolutional Layer.\n")
      .def("forward", &forward_on_active_tape)
      .def("__call__", &forward_on_active_tape);
}

}  // namespace varnik::bindings
