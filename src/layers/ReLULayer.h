#pragma once
// Parameter-free layer recording one ReLUOp per forward: out = max(input, 0).
//
// The output has the input's shape and lives on the active tape; it requires a
// gradient when the tape records ops and the input requires one.

#include "core/Layer.h"

namespace varnik::layers {

class ReLULayer : public core::Layer {
 public:
  ReLULayer() = default;
  core::Tensor* forward(core::Tensor* input) override;
};

}  // namespace varnik::layers
