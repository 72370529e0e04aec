#pragma once
// The calling thread's active tape, and the scoped guard that installs one.
//
// Layers allocate and record on the active tape. Only Module::predict and
// JITGraph::trace_batch install one, each for its own duration; scopes nest and
// restore the previous tape (or none) on every exit, exceptions included.

#include "autograd/Tape.h"

namespace varnik::autograd {

// Throws std::runtime_error "No active tape context." when none is installed.
Tape* get_active_tape();

class ActiveTapeScope {
 public:
  explicit ActiveTapeScope(Tape& tape);
  ~ActiveTapeScope();
  ActiveTapeScope(const ActiveTapeScope&) = delete;
  ActiveTapeScope& operator=(const ActiveTapeScope&) = delete;

 private:
  Tape* previous_;
};

}  // namespace varnik::autograd
