#pragma once
// Batch normalisation over the rows of an N x F input, recording one BatchNorm1dOp
// per forward: out = (input - mean) / sqrt(var + eps) * weight + bias, with batch
// statistics in training mode (which also move the running statistics by
// `momentum`) and the running statistics in evaluation mode.
//
// Owns four 1 x F tensors: the scale ("weight", ones) and shift ("bias", zeros),
// which are trained, and the running mean (zeros) and running variance (ones),
// which are persistent but not trained (no gradient). The recorded op points at
// them and at the `training` flag, so the layer must outlive every tape that holds
// its ops.

#include "core/Layer.h"

namespace varnik::layers {

class BatchNorm1dLayer : public core::Layer {
 public:
  // Throws std::invalid_argument unless num_features >= 1, eps is finite and >= 0
  // and momentum lies in [0, 1].
  BatchNorm1dLayer(int num_features, float eps, float momentum);
  // Refuses an input whose column count is not num_features.
  core::Tensor* forward(core::Tensor* input) override;
  std::vector<core::Tensor*> parameters() override { return {&scale_, &shift_}; }
  std::map<std::string, core::Tensor*> named_parameters() override;

  const core::Tensor& scale() const { return scale_; }
  const core::Tensor& shift() const { return shift_; }
  const core::Tensor& running_mean() const { return running_mean_; }
  const core::Tensor& running_var() const { return running_var_; }
  float momentum() const { return momentum_; }
  float eps() const { return eps_; }

 private:
  core::Tensor scale_;
  core::Tensor shift_;
  core::Tensor running_mean_;
  core::Tensor running_var_;
  float momentum_;
  float eps_;
};

}  // namespace varnik::layers
