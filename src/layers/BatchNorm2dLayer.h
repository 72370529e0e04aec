#pragma once
// Batch normalisation per channel of channel-major images, one sample per row (as
// convolutions write them), recording one BatchNorm2dOp per forward: each channel
// is normalised over the batch and all its positions, with batch statistics in
// training mode (which also move the running statistics by `momentum`) and the
// running statistics in evaluation mode. The four 1 x C tensors are
// BatchNormLayer's; the image size is whatever the input's width gives.

#include "layers/BatchNormLayer.h"

namespace varnik::layers {

class BatchNorm2dLayer : public BatchNormLayer {
 public:
  // Throws std::invalid_argument unless num_channels >= 1, eps is finite and >= 0
  // and momentum lies in [0, 1].
  BatchNorm2dLayer(int num_channels, float eps, float momentum);
  // Refuses an input whose column count is not a positive multiple of num_channels.
  core::Tensor* forward(core::Tensor* input) override;
};

}  // namespace varnik::layers
