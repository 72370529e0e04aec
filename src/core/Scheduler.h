#pragma once
// Changes an optimizer's learning rate between epochs; step is called once per
// completed epoch. Shared-owned (Python, JITGraph); one thread at a time.

namespace varnik::core {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void step() = 0;
};

}  // namespace varnik::core
