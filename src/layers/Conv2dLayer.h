#pragma once
// 2-D convolution layer recording one Conv2dOp per forward over a batch of
// multi-channel images stored one sample per row (see Conv2dOp for the layouts).
//
// Owns the filter bank ("weight", out_channels x in_channels * kernel_size^2,
// He-style normal initial values with stddev sqrt(2 / fan_in) drawn from the shared
// generator, or given a seed a generator of its own seeded with it, by the polar
// method) and one bias per output channel ("bias",
// 1 x out_channels, zeros). The geometry is checked at construction and fixed; an
// image size left open is fixed by the first input, as a square image
// (ImageGeometry). Recorded ops point at the layer's tensors, so the layer must
// outlive every tape that holds them.

#include "core/Layer.h"
#include "layers/ImageGeometry.h"

#include <cstdint>
#include <optional>

namespace varnik::layers {

class Conv2dLayer : public core::Layer {
 public:
  // Throws std::invalid_argument for a geometry without output, a stride below 1,
  // non-positive channel counts, sizes or kernel, negative padding, or sizes whose
  // rows would not fit in 32-bit columns; in_h and in_w are both given or both
  // left to the first input.
  Conv2dLayer(int in_channels, int out_channels, std::optional<int> in_h, std::optional<int> in_w, int kernel_size,
              int stride, int pad, std::optional<uint32_t> seed = std::nullopt);
  // Refuses an input whose column count is not in_channels * in_h * in_w (at the
  // first input with the size left open: not in_channels * S * S).
  core::Tensor* forward(core::Tensor* input) override;
  std::vector<core::Tensor*> parameters() override { return {&weight_, &bias_}; }
  std::map<std::string, core::Tensor*> named_parameters() override { return {{"weight", &weight_}, {"bias", &bias_}}; }

  const core::Tensor& weight() const { return weight_; }
  const core::Tensor& bias() const { return bias_; }
  const ImageGeometry& geometry() const { return geometry_; }

 private:
  void initialise_weights(std::optional<uint32_t> seed);

  // Declared first: it checks the arguments before the tensors are shaped.
  ImageGeometry geometry_;
  core::Tensor weight_;
  core::Tensor bias_;
};

}  // namespace varnik::layers
