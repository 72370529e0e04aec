#pragma once
// Batch normalisation over the rows of an N x F input, recording one BatchNorm1dOp
// per forward: out = (input - mean) / sqrt(var + eps) * weight + bias, with batch
// statistics in training mode (which also move the running statistics by
// `momentum`) and the running statistics in evaluation mode. The four 1 x F
// tensors are BatchNormLayer's.

#include "layers/BatchNormLayer.h"

namespace varnik::layers {

class BatchNorm1dLayer : public BatchNormLayer {
 public:
  // Throws std::invalid_argument unless num_features >= 1, eps is finite and >= 0
  // and momentum lies in [0, 1].
  BatchNorm1dLayer(int num_features, float eps, float momentum);
  // Refuses an input whose column count is not num_features.
  core::Tensor* forward(core::Tensor* input) override;
};

}  // namespace varnik::layers
