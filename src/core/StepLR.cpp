/*
 * Counts steps and scales the optimizer's current learning rate at multiples of the step size.
 */
#include "core/StepLR.h"

#include "autograd/ArgumentChecks.h"
#include "autograd/MissingArgument.h"

#include <stdexcept>
#include <utility>

namespace varnik::core {

StepLR::StepLR(std::shared_ptr<Optimizer> optimizer, int32_t step_size, float gamma)
    : optimizer_(std::move(optimizer)), step_size_(step_size), gamma_(gamma) {
  if (!optimizer_) throw autograd::MissingArgument("StepLR: optimizer is None, expected an Optimizer");
  autograd::require_non_negative("StepLR", "gamma", gamma);
}

void StepLR::step() {
  // Counted before the test, so step_size 3 decays on calls 3 and 6, not on the first.
  ++step_count_;
  // step_count_ is positive, so the remainder is 0 exactly at multiples of |step_size_|.
  if (step_size_ == 0 || step_count_ % step_size_ != 0) return;
  optimizer_->set_learning_rate(gamma_ * optimizer_->get_learning_rate());
}

void StepLR::set_step_count(int64_t count) {
  autograd::require_non_negative("StepLR", "step_count", count);
  // Leaves the learning rate alone: decays belonging to the restored count are not replayed.
  step_count_ = count;
}

}  // namespace varnik::core
