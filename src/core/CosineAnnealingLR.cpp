/*
 * Drives an optimizer's learning rate from a call counter alone, along a cosine starting at the
 * rate found at construction.
 */
#include "core/CosineAnnealingLR.h"

#include "autograd/ArgumentChecks.h"
#include "autograd/MissingArgument.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace varnik::core {

CosineAnnealingLR::CosineAnnealingLR(std::shared_ptr<Optimizer> optimizer, int32_t t_max, float eta_min)
    : optimizer_(std::move(optimizer)), t_max_(t_max), eta_min_(eta_min) {
  if (!optimizer_) throw autograd::MissingArgument("CosineAnnealingLR: optimizer is None, expected an Optimizer");
  autograd::require_at_least("CosineAnnealingLR", "t_max", t_max, 1);
  autograd::require_non_negative("CosineAnnealingLR", "eta_min", eta_min);
  base_learning_rate_ = optimizer_->get_learning_rate();
}

void CosineAnnealingLR::step() {
  ++step_count_;
  // The phase is reduced to one period first, so that it stays exact however many
  // calls come.
  const double phase = static_cast<double>(step_count_ % (2 * int64_t{t_max_})) / t_max_;
  // With t_max 10, base 0.1 and eta_min 0, call 5 has phase 0.5 and gives 0.05, call 10 gives 0,
  // and call 20 wraps to phase 0 and gives 0.1.
  const double cosine = (1.0 + std::cos(std::numbers::pi * phase)) / 2.0;
  const double rate = eta_min_ + (static_cast<double>(base_learning_rate_) - eta_min_) * cosine;
  optimizer_->set_learning_rate(static_cast<float>(rate));
}

// Moves only the counter: the optimizer keeps its current rate until the next step, which computes
// from count + 1.
void CosineAnnealingLR::set_step_count(int64_t count) {
  autograd::require_non_negative("CosineAnnealingLR", "step_count", count);
  step_count_ = count;
}

}  // namespace varnik::core
