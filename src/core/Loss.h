#pragma once
// Objective that turns a batch of predictions into one scalar and seeds back-propagation.
//
// forward(predictions, targets) binds the two tensors (same shape, N rows = samples)
// and returns compute(); backward() adds d(loss)/d(predictions) into the bound
// predictions' gradient. A loss records nothing on the tape. The pointers are
// non-owning: the caller keeps both tensors alive while the loss may use them.
// forward stores pointers, so two calls must not use one loss at once: engine calls
// that would are refused (ExclusiveUse).

#include "autograd/Tensor.h"
#include "core/UseCount.h"

namespace varnik::core {

using autograd::Tensor;

class Loss {
 public:
  // Which engine calls use it now (ExclusiveUse).
  UseCount engine_use;

  virtual ~Loss() = default;
  // Refuses a missing tensor or targets that do not fit the predictions
  // (require_targets_fit; std::invalid_argument) and leaves the previous binding
  // in place.
  virtual float forward(Tensor* predictions, Tensor* targets);
  virtual float compute() = 0;
  virtual void backward() = 0;

 protected:
  // Targets must have the predictions' shape, unless a loss takes another form.
  virtual void require_targets_fit(const Tensor& predictions, const Tensor& targets, const char* op) const;
  // The bound pair after checking that forward ran and that the shapes still agree
  // (Python may reshape tensors between calls); std::runtime_error before any forward,
  // std::invalid_argument on a shape mismatch. `op` names the caller in messages.
  void require_bound(const char* op) const;
  // Additionally checks that the predictions' gradient can take the loss gradient;
  // returns false when predictions do not require one (nothing to do).
  bool ready_for_backward(const char* op) const;

  Tensor* predictions = nullptr;
  Tensor* targets = nullptr;
};

}  // namespace varnik::core
