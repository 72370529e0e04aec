#pragma once
// The private tapes of a model's predictions, kept between calls.
//
// A prediction takes an idle tape (or a new one when none is idle) and gives it
// back when it ends. A tape handed out again with the same shapes allocates
// nothing, so a repeated prediction writes into memory it has already touched
// instead of fresh pages the kernel must fault in and zero. The model keeps the
// scratch memory of its last predictions: one tape for each prediction that ran at
// the same time as others.
//
// A tape comes back only when the prediction holds the last reference to it: a
// tensor that Python kept from the forward pass keeps its tape alive, and that
// tape is then never written again. Take and give back are thread-safe.

#include "autograd/Tape.h"

#include <memory>
#include <mutex>
#include <vector>

namespace varnik::core {

class PredictionTapes {
 public:
  PredictionTapes() = default;
  PredictionTapes(const PredictionTapes&) = delete;
  PredictionTapes& operator=(const PredictionTapes&) = delete;

  // An idle non-recording tape, rewound; a new one when none is idle.
  std::shared_ptr<autograd::Tape> take();
  // Keeps tape for a later take() when no one else holds it; drops it otherwise.
  void give_back(std::shared_ptr<autograd::Tape> tape);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<autograd::Tape>> idle_;
};

}  // namespace varnik::core
