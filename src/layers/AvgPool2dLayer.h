#pragma once
// Parameter-free layer recording one AvgPool2dOp per forward: 2-D average pooling
// over a batch of channel-major images, one sample per row, as in Conv2dLayer.
// Each output is the window sum divided by kernel_size^2: padding counts as
// zeros (see AvgPool2dOp).
//
// The geometry is checked at construction and fixed (an image size left open by
// the first input, as a square image: ImageGeometry); a stride of none means the
// kernel size. The output (N x channels * out_h * out_w) lives on the active tape
// and requires a gradient when the tape records and the input requires one.

#include "core/Layer.h"
#include "layers/ImageGeometry.h"

#include <optional>

namespace varnik::layers {

class AvgPool2dLayer : public core::Layer {
 public:
  // Throws std::invalid_argument for a geometry that Conv2dGeometry::check_pooling
  // refuses (channels, sizes, kernel or stride below 1, negative padding, padding of
  // kernel_size or more, a kernel larger than the padded image); in_h and in_w are
  // both given or both left to the first input.
  AvgPool2dLayer(int channels, std::optional<int> in_h, std::optional<int> in_w, int kernel_size, std::optional<int> stride,
                 int pad);
  // Refuses an input whose column count is not channels * in_h * in_w (at the
  // first input with the size left open: not channels * S * S).
  core::Tensor* forward(core::Tensor* input) override;

  const ImageGeometry& geometry() const { return geometry_; }

 private:
  ImageGeometry geometry_;
};

}  // namespace varnik::layers
