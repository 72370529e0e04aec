#pragma once
// Parameter-free layer recording one DropoutOp per forward: in training mode each
// element is zeroed with probability p and the survivors scaled by 1 / (1 - p);
// in evaluation mode the input passes unchanged.
//
// p must lie in [0, 1] (std::invalid_argument otherwise): p = 0 keeps every element,
// p = 1 zeroes them all. The op reads this layer's `training` flag through its address whenever
// it runs, so switching the mode also changes recorded ops; the layer must outlive
// every tape that holds them. Training-mode forwards draw from the shared
// generator, or, given a seed, from a generator of the layer's own seeded with it.

#include "autograd/SeededGenerator.h"
#include "core/Layer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace varnik::layers {

class DropoutLayer : public core::Layer {
 public:
  explicit DropoutLayer(float p, std::optional<uint32_t> seed = std::nullopt);
  core::Tensor* forward(core::Tensor* input) override;

  float p() const { return p_; }
  autograd::SeededGenerator* own_generator() const override { return generator_.get(); }

 private:
  float p_;
  std::unique_ptr<autograd::SeededGenerator> generator_;
};

}  // namespace varnik::layers
