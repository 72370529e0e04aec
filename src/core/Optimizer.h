#pragma once
// Update rule that turns the gradients left by a backward pass into parameter updates.
//
// set_parameters registers the tensors to update (borrowed: they belong to the
// layers, which outlive the registration); step applies one update from their
// current gradients. save_state / load_state carry whatever state the rule keeps
// (none in this base) in the optimizer-state file of a checkpoint; load_state is
// all or nothing: a state it refuses leaves the optimizer as it was.
// Shared-owned (Python, JITGraph, StepLR); one thread at a time.

#include "autograd/Tensor.h"
#include "core/BinaryReader.h"
#include "core/BinaryWriter.h"
#include "core/UseCount.h"

#include <utility>
#include <vector>

namespace varnik::core {

using autograd::Tensor;

// The kind of file, as messages name it.
inline constexpr char kOptimizerStateFileKind[] = "optimizer state file";

class Optimizer {
 public:
  // Which engine calls use it now (ExclusiveUse).
  UseCount engine_use;

  // A learning rate must be finite and >= 0 (0 freezes the parameters); otherwise
  // std::invalid_argument naming the optimizer `who`.
  Optimizer(const char* who, float learning_rate);
  virtual ~Optimizer() = default;

  // Replaces the registered list by a copy of params; a missing tensor is refused
  // (std::invalid_argument) and leaves the registration unchanged.
  virtual void set_parameters(const std::vector<Tensor*>& params);
  // Registers params as set_parameters does, but keeps the state that load_state
  // brought in, matched to params by position: how a graph resumes a checkpoint
  // loaded before its first trace. The next step refuses a state that does not fit.
  virtual void adopt_parameters(const std::vector<Tensor*>& params) { Optimizer::set_parameters(params); }
  virtual void step() = 0;
  virtual void save_state(BinaryWriter& out) { (void)out; }
  virtual void load_state(BinaryReader& in) { (void)in; }
  virtual float get_learning_rate() const { return learning_rate_; }
  virtual void set_learning_rate(float learning_rate) { learning_rate_ = learning_rate; }

  const std::vector<Tensor*>& parameters() const { return parameters_; }

  // A copy (pickle, deepcopy) holds the original's state but no parameters yet:
  // marked here, its next trace adopts the parameters (adopt_parameters) as after a
  // checkpoint loaded before the trace, instead of restarting the optimizer.
  void await_parameters() { state_awaits_parameters_ = true; }
  // Whether the state waits for parameters; the mark is cleared.
  bool take_awaiting_state() { return std::exchange(state_awaits_parameters_, false); }

 protected:
  static void require_present(const std::vector<Tensor*>& params, const char* op);
  // Refuses (std::invalid_argument) a parameter that will be updated but whose
  // gradient no longer has its value's shape, e.g. after a reshape from Python.
  void require_gradients(const char* op) const;

  std::vector<Tensor*> parameters_;
  float learning_rate_;

 private:
  bool state_awaits_parameters_ = false;
};

}  // namespace varnik::core
