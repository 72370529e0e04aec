#include "core/PredictionTapes.h"

#include <utility>

namespace varnik::core {

using autograd::Tape;

std::shared_ptr<Tape> PredictionTapes::take() {
  std::shared_ptr<Tape> tape;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      tape = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!tape) return std::make_shared<Tape>(false);
  tape->reset();
  return tape;
}

void PredictionTapes::give_back(std::shared_ptr<Tape> tape) {
  // With one reference left, no other thread can make another: only copies of a
  // held reference could, and the Python objects that hold them are gone.
  if (!tape || tape.use_count() != 1) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(tape));
}

}  // namespace varnik::core
