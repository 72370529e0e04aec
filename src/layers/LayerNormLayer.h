#pragma once
// Layer normalisation of every token: each consecutive group of normalized_size
// columns of an N x (L * normalized_size) input is normalised by its own mean and
// biased variance, then scaled by "weight" and shifted by "bias" (both
// 1 x normalized_size, ones and zeros). One LayerNormOp per forward; the same in
// training and evaluation.
//
// The layer owns its two tensors; the recorded op points at them, so the layer
// must outlive every tape that holds its ops.

#include "core/Layer.h"

namespace varnik::layers {

class LayerNormLayer : public core::Layer {
 public:
  // Throws std::invalid_argument unless normalized_size >= 1 and eps is finite and >= 0.
  explicit LayerNormLayer(int normalized_size, float eps = 1e-5f);
  // Refuses an input whose column count is not a multiple of normalized_size.
  core::Tensor* forward(core::Tensor* input) override;
  std::vector<core::Tensor*> parameters() override { return {&weight_, &bias_}; }
  std::map<std::string, core::Tensor*> named_parameters() override;

  int normalized_size() const { return normalized_size_; }
  float eps() const { return eps_; }

 private:
  core::Tensor weight_;
  core::Tensor bias_;
  int normalized_size_;
  float eps_;
};

}  // namespace varnik::layers
