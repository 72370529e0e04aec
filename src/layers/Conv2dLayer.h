#pragma once
// 2-D convolution layer recording one Conv2dOp per forward over a batch of
// multi-channel images stored one sample per row (see Conv2dOp for the layouts).
//
// Owns the filter bank ("weight", out_channels x in_channels * kernel_size^2,
// He-style normal initial values with stddev sqrt(2 / fan_in) drawn from the shared
// generator, or given a seed a generator of its own seeded with it, by the polar
// method) and one bias per output channel ("bias",
// 1 x out_channels, zeros). The geometry is checked at construction and fixed;
// recorded ops point at the layer's tensors, so the layer must outlive every tape
// that holds them.

#include "autograd/ops/Conv2dGeometry.h"
#include "core/Layer.h"

#include <cstdint>
#include <optional>

namespace varnik::layers {

class Conv2dLayer : public core::Layer {
 public:
  // Throws std::invalid_argument for a geometry without output, a stride below 1,
  // non-positive channel counts, sizes or kernel, negative padding, or sizes whose
  // rows would not fit in 32-bit columns.
  Conv2dLayer(int in_channels, int out_channels, int in_h, int in_w, int kernel_size, int stride, int pad,
              std::optional<uint32_t> seed = std::nullopt);
  // Refuses an input whose column count is not in_channels * in_h * in_w.
  core::Tensor* forward(core::Tensor* input) override;
  std::vector<core::Tensor*> parameters() override { return {&weight_, &bias_}; }
  std::map<std::string, core::Tensor*> named_parameters() override { return {{"weight", &weight_}, {"bias", &bias_}}; }

  const core::Tensor& weight() const { return weight_; }
  const core::Tensor& bias() const { return bias_; }
  const autograd::ops::Conv2dGeometry& geometry() const { return geometry_; }

 private:
  void initialise_weights(std::optional<uint32_t> seed);

  // Declared first: the tensors are shaped from it.
  autograd::ops::Conv2dGeometry geometry_;
  core::Tensor weight_;
  core::Tensor bias_;
};

}  // namespace varnik::layers
