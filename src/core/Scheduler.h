#pragma once
// Changes an optimizer's learning rate between epochs; step is called once per
// completed epoch. Shared-owned (Python, JITGraph); one thread at a time.

#include <cstdint>

namespace varnik::core {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void step() = 0;
  // Steps taken so far: with the optimizer's learning rate, all a checkpoint needs
  // for a resumed run to go on with the same rates. A negative count is refused
  // (std::invalid_argument).
  virtual int64_t step_count() const = 0;
  virtual void set_step_count(int64_t count) = 0;
};

}  // namespace varnik::core
