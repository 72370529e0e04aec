#pragma once
// Cosine annealing: after the t-th call of step the optimizer's learning rate is
//   eta_min + (base - eta_min) * (1 + cos(pi * t / t_max)) / 2
// formed in double precision and rounded to single, base being the optimizer's
// learning rate when the scheduler was built. It falls from base to eta_min over
// t_max calls and, called further, rises again along the same cosine. The rate is
// set from t alone, so a rate changed by hand between calls is overwritten.
//
// Shares ownership of its optimizer, which is required. Arguments out of range are
// refused (std::invalid_argument): t_max at least 1, eta_min finite and >= 0.

#include "core/Optimizer.h"
#include "core/Scheduler.h"

#include <cstdint>
#include <memory>

namespace varnik::core {

class CosineAnnealingLR : public Scheduler {
 public:
  CosineAnnealingLR(std::shared_ptr<Optimizer> optimizer, int32_t t_max, float eta_min);
  void step() override;

  int64_t step_count() const override { return step_count_; }
  void set_step_count(int64_t count) override;

 private:
  std::shared_ptr<Optimizer> optimizer_;
  int32_t t_max_;
  float eta_min_;
  float base_learning_rate_;
  int64_t step_count_ = 0;
};

}  // namespace varnik::core
