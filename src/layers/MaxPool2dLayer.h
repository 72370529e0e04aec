#pragma once
// Parameter-free layer recording one MaxPool2dOp per forward: 2-D max pooling
// over a batch of channel-major images, one sample per row, as in Conv2dLayer.
// Each output is the largest value under its window; on ties the first in the
// window's row-major order is chosen and gets the gradient (see MaxPool2dOp).
//
// The geometry is checked at construction and fixed; a stride of none means the
// kernel size. The output (N x channels * out_h * out_w) lives on the active tape
// and requires a gradient when the tape records and the input requires one.

#include "autograd/ops/Conv2dGeometry.h"
#include "core/Layer.h"

#include <optional>

namespace varnik::layers {

class MaxPool2dLayer : public core::Layer {
 public:
  // Throws std::invalid_argument for a geometry that Conv2dGeometry::check_pooling
  // refuses (channels, sizes, kernel or stride below 1, negative padding, padding of
  // kernel_size or more, a kernel larger than the padded image).
  MaxPool2dLayer(int channels, int in_h, int in_w, int kernel_size, std::optional<int> stride, int pad);
  // Refuses an input whose column count is not channels * in_h * in_w.
  core::Tensor* forward(core::Tensor* input) override;

  const autograd::ops::Conv2dGeometry& geometry() const { return geometry_; }

 private:
  autograd::ops::Conv2dGeometry geometry_;
};

}  // namespace varnik::layers
