#pragma once
// What the batch normalisation layers share: four 1 x F tensors, the scale
// ("weight", ones) and shift ("bias", zeros), which are trained, and the running
// mean (zeros) and running variance (ones), which are persistent but not trained
// (no gradient), with `momentum` and `eps`. A concrete layer records its op over
// them; the op points at them and at the `training` flag, so the layer must outlive
// every tape that holds its ops.

#include "core/Layer.h"

namespace varnik::layers {

class BatchNormLayer : public core::Layer {
 public:
  std::vector<core::Tensor*> parameters() override { return {&scale_, &shift_}; }
  std::map<std::string, core::Tensor*> named_parameters() override;

  const core::Tensor& scale() const { return scale_; }
  const core::Tensor& shift() const { return shift_; }
  const core::Tensor& running_mean() const { return running_mean_; }
  const core::Tensor& running_var() const { return running_var_; }
  float momentum() const { return momentum_; }
  float eps() const { return eps_; }

 protected:
  // Throws std::invalid_argument naming `who` unless features (called
  // `features_name`) >= 1, eps is finite and >= 0 and momentum lies in [0, 1].
  BatchNormLayer(const char* who, const char* features_name, int features, float eps, float momentum);

  core::Tensor scale_;
  core::Tensor shift_;
  core::Tensor running_mean_;
  core::Tensor running_var_;
  float momentum_;
  float eps_;
};

}  // namespace varnik::layers
