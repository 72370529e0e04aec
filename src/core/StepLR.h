#pragma once
// Step decay: every step_size-th call of step multiplies the optimizer's learning
// rate by gamma (single precision). A step_size of 0 never decays; a negative one
// acts as its magnitude. Shares ownership of its optimizer, which is required
// (a missing one is refused at construction with std::invalid_argument), and gamma
// must be finite and >= 0.

#include "core/Optimizer.h"
#include "core/Scheduler.h"

#include <cstdint>
#include <memory>

namespace varnik::core {

class StepLR : public Scheduler {
 public:
  StepLR(std::shared_ptr<Optimizer> optimizer, int32_t step_size, float gamma);
  void step() override;

  int64_t step_count() const override { return step_count_; }
  void set_step_count(int64_t count) override;

 private:
  std::shared_ptr<Optimizer> optimizer_;
  int32_t step_size_;
  float gamma_;
  int64_t step_count_ = 0;
};

}  // namespace varnik::core
