#pragma once
// Stochastic gradient descent, optionally with weight decay and (Nesterov) momentum.
//
// Per element of every registered parameter that requires a gradient, with g the
// gradient, w the value and b the momentum buffer:
//   d = g + weight_decay * w                  (fused; only when weight_decay != 0)
//   b = d + momentum * b                      (fused; only when momentum != 0)
//   d = nesterov ? d + momentum * b : b       (fused; only when momentum != 0)
//   w = w - d * learning_rate                 (one fused multiply-subtract)
// With the defaults (no decay, no momentum) this is w - g * lr and nothing else.
// The gradients are left as they are.
//
// The momentum buffers (only with momentum != 0) are matched to parameters by
// position: set_parameters gives every parameter a zero buffer of its value's
// shape. step allocates nothing and checks every shape before updating. A large
// parameter is updated in blocks on the engine threads (ElementBlocks.h): every
// element on its own, so the values do not depend on the cut.
//
// State: without momentum nothing is saved or loaded (an empty file). With it,
// little-endian, the buffers in parameter order:
//   magic     4 bytes 53 47 44 EE ("SGD" and 0xEE: negative as a signed 32-bit
//             step count, so an Adam state never starts this way, nor this one
//             passes for an Adam state)
//   N         uint64, the number of buffers
//   N records rows (int64), cols (int64), rows * cols floats, row-major
// load_state takes an empty file (a state saved without momentum) as buffers of
// zeros; it is all or nothing, and step refuses buffers that do not fit the
// registered parameters.
//
// Options out of range are refused (std::invalid_argument): weight_decay finite
// and >= 0, momentum in [0, 1], nesterov only with momentum.

#include "autograd/Matrix.h"
#include "core/Optimizer.h"

#include <vector>

namespace varnik::core {

using autograd::Matrix;

class SGD : public Optimizer {
 public:
  explicit SGD(float learning_rate, float momentum = 0.0f, bool nesterov = false, float weight_decay = 0.0f);

  void set_parameters(const std::vector<Tensor*>& params) override;
  void adopt_parameters(const std::vector<Tensor*>& params) override;
  void step() override;
  void save_state(BinaryWriter& out) override;
  void load_state(BinaryReader& in) override;

  float momentum() const { return momentum_; }
  bool nesterov() const { return nesterov_; }
  float weight_decay() const { return weight_decay_; }
  const std::vector<Matrix>& momentum_buffers() const { return buffers_; }

 private:
  void require_buffers_fit() const;

  float momentum_;
  bool nesterov_;
  float weight_decay_;
  std::vector<Matrix> buffers_;
};

}  // namespace varnik::core
