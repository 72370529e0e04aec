#pragma once
// Parameter-free layer recording one GlobalAvgPool2dOp per forward: the mean of
// every channel of channel-major images, one sample per row, so N x (C * H * W)
// becomes N x C; any image size. The output lives on the active tape and requires
// a gradient when the tape records and the input requires one.

#include "core/Layer.h"

namespace varnik::layers {

class GlobalAvgPool2dLayer : public core::Layer {
 public:
  // Throws std::invalid_argument unless num_channels >= 1.
  explicit GlobalAvgPool2dLayer(int num_channels);
  // Refuses an input whose column count is not a positive multiple of num_channels.
  core::Tensor* forward(core::Tensor* input) override;

  int num_channels() const { return num_channels_; }

 private:
  int num_channels_;
};

}  // namespace varnik::layers
