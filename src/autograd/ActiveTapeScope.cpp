/*
 * Keeps one tape pointer per thread; each scope saves the pointer it replaces, so nested scopes
 * must end in reverse order of creation.
 */
#include "autograd/ActiveTapeScope.h"

#include <stdexcept>

namespace varnik::autograd {
namespace {
thread_local Tape* active_tape = nullptr;
}

Tape* get_active_tape() {
  if (active_tape == nullptr) throw std::runtime_error("No active tape context.");
  return active_tape;
}

ActiveTapeScope::ActiveTapeScope(Tape& tape) : previous_(active_tape) { active_tape = &tape; }

ActiveTapeScope::~ActiveTapeScope() { active_tape = previous_; }

}  // namespace varnik::autograd
