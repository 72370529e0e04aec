#pragma once
// Adam: per-element first and second moment estimates with bias correction.
//
// For every registered parameter that requires a gradient, per element, the
// update of AdamUpdate.h with the step's bias terms c1 = 1 - beta1^t and
// c2inv = 1 / (1 - beta2^t), the powers formed once per step in double precision
// by repeated squaring and then rounded to single. The defaults are beta1 = 0.9,
// beta2 = 0.999 and eps = 1e-8 (single precision). AdamRouting applies it, keeping
// elements that meet subnormal numbers off the processor's slow path with the same
// results.
//
// Weight decay (off by default) comes in two forms: coupled, the update sees
// g + weight_decay * w (fused) in place of g; decoupled (AdamW), every value is
// first multiplied by 1 - lr * weight_decay (formed in double precision, rounded
// once). The gradients are left as they are either way.
//
// Options out of range are refused (std::invalid_argument): eps and weight_decay
// finite and >= 0, beta1 and beta2 in [0, 1).
//
// Moments are matched to parameters by position: set_parameters gives every
// parameter a zero pair of its value's shape and restarts the step count.
// load_state replaces the count and moments with a stored state without comparing
// it to the registered parameters (a trace registers them again anyway); step then
// refuses a state that does not fit them (std::runtime_error), and a parameter
// reshaped since registration or a gradient shaped unlike its value
// (std::invalid_argument), before changing anything. step allocates nothing. A
// large parameter is updated in blocks on the engine threads (ElementBlocks.h):
// every element on its own, so the values do not depend on the cut.
//
// State layout (little-endian, no header): step count (int32), N (uint64), N records
// of rows (int64), cols (int64) and rows*cols floats of the first moments, then N
// records of rows*cols floats of the second moments, row-major.

#include "autograd/Matrix.h"
#include "core/Optimizer.h"

#include <cstdint>
#include <vector>

namespace varnik::core {

using autograd::Matrix;

class Adam : public Optimizer {
 public:
  explicit Adam(float learning_rate, float beta1 = 0.9f, float beta2 = 0.999f, float epsilon = 1e-8f,
                float weight_decay = 0.0f, bool decoupled_weight_decay = false);

  void set_parameters(const std::vector<Tensor*>& params) override;
  void adopt_parameters(const std::vector<Tensor*>& params) override;
  void step() override;
  void save_state(BinaryWriter& out) override;
  // All or nothing: a truncated or malformed file (std::runtime_error) or a record
  // too large to represent (std::bad_alloc) leaves the current state untouched.
  // Bytes after the state are not read.
  void load_state(BinaryReader& in) override;

  int32_t step_count() const { return step_count_; }
  const std::vector<Matrix>& first_moments() const { return first_moments_; }
  const std::vector<Matrix>& second_moments() const { return second_moments_; }
  // Elements the last step kept off the plain float arithmetic: updated through
  // ExactFloat, or stuck first moments under a zero gradient.
  int64_t exact_updates() const { return exact_updates_; }

  float beta1() const { return beta1_; }
  float beta2() const { return beta2_; }
  float epsilon() const { return epsilon_; }
  float weight_decay() const { return weight_decay_; }
  bool decoupled_weight_decay() const { return decoupled_weight_decay_; }

 protected:
  // `who` names the optimizer in messages about its arguments.
  Adam(const char* who, float learning_rate, float beta1, float beta2, float epsilon, float weight_decay,
       bool decoupled_weight_decay);

 private:
  void require_state_fits() const;

  std::vector<Matrix> first_moments_;
  std::vector<Matrix> second_moments_;
  int32_t step_count_ = 0;
  int64_t exact_updates_ = 0;
  float beta1_;
  float beta2_;
  float epsilon_;
  float weight_decay_;
  bool decoupled_weight_decay_;
  // Whether the moments came from load_state (for the message when they do not fit).
  bool state_loaded_ = false;
};

}  // namespace varnik::core
