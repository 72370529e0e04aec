#pragma once
// Parameter-free layer recording one SigmoidOp per forward: the element-wise
// logistic sigmoid, out = 1 / (1 + exp(-input)).
//
// The output has the input's shape and lives on the active tape; it requires a
// gradient when the tape records ops and the input requires one.

#include "core/Layer.h"

namespace varnik::layers {

class SigmoidLayer : public core::Layer {
 public:
  SigmoidLayer() = default;
  core::Tensor* forward(core::Tensor* input) override;
};

}  // namespace varnik::layers
