#pragma once
// Parameter-free layer recording one TanhOp per forward: the element-wise
// hyperbolic tangent, out = tanh(input).
//
// The output has the input's shape and lives on the active tape; it requires a
// gradient when the tape records ops and the input requires one.

#include "core/Layer.h"

namespace varnik::layers {

class TanhLayer : public core::Layer {
 public:
  TanhLayer() = default;
  core::Tensor* forward(core::Tensor* input) override;
};

}  // namespace varnik::layers
