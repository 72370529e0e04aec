#pragma once
// Parameter-free layer recording one LeakyReLUOp per forward:
// out = input > 0 ? input : alpha * input.
//
// alpha may be any finite slope (std::invalid_argument otherwise) and is copied into each op. The output has the input's
// shape and lives on the active tape.

#include "core/Layer.h"

namespace varnik::layers {

class LeakyReLULayer : public core::Layer {
 public:
  explicit LeakyReLULayer(float alpha);
  core::Tensor* forward(core::Tensor* input) override;

  float alpha() const { return alpha_; }

 private:
  float alpha_;
};

}  // namespace varnik::layers
