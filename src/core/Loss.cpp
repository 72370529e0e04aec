/*
 * Binds a pair of predictions and targets and checks it again on later use. forward stores the
 * pointers and hands over to compute; the two guards below work on that stored pair, so they
 * depend on an earlier forward.
 */
#include "core/Loss.h"

#include "autograd/MissingArgument.h"
#include "autograd/ops/OpChecks.h"

#include <stdexcept>
#include <string>

namespace varnik::core {
void Loss::require_targets_fit(const Tensor& predictions, const Tensor& targets, const char* op) const {
  autograd::ops::require_shape(targets, predictions.data.rows(), predictions.data.cols(), op, "targets");
}

float Loss::forward(Tensor* predictions_in, Tensor* targets_in) {
  if (predictions_in == nullptr) throw autograd::MissingArgument("Loss.forward: predictions is None, expected a Tensor");
  if (targets_in == nullptr) throw autograd::MissingArgument("Loss.forward: targets is None, expected a Tensor");
  require_targets_fit(*predictions_in, *targets_in, "Loss.forward");
  predictions = predictions_in;
  targets = targets_in;
  return compute();
}

void Loss::require_bound(const char* op) const {
  if (predictions == nullptr || targets == nullptr) {
    throw std::runtime_error(std::string(op) + ": no tensors bound, call forward first");
  }
  // Goes through the virtual check, so a loss that overrides the accepted target form has its own
  // rule applied here too.
  require_targets_fit(*predictions, *targets, op);
}

bool Loss::ready_for_backward(const char* op) const {
  require_bound(op);
  // Tested before the gradient's shape, so predictions that need no gradient are not refused over
  // it.
  if (!predictions->requires_grad) return false;
  autograd::ops::require_grad_shape(*predictions, op, "predictions");
  return true;
}

}  // namespace varnik::core
