/*
 * Keeps a per-thread linked list of live guards and searches it for the object before adding
 * another.
 */
#include "autograd/ReentryGuard.h"

#include <stdexcept>

namespace varnik::autograd {

namespace {

thread_local const ReentryGuard* innermost = nullptr;

}  // namespace

ReentryGuard::ReentryGuard(const void* object, const char* message) : object_(object), outer_(innermost) {
  // Must precede the update of innermost: a constructor that throws gets no destructor call to
  // undo it.
  if (running(object)) throw std::runtime_error(message);
  innermost = this;
}

bool ReentryGuard::running(const void* object) {
  for (const ReentryGuard* guard = innermost; guard != nullptr; guard = guard->outer_) {
    if (guard->object_ == object) return true;
  }
  return false;
}

ReentryGuard::~ReentryGuard() { innermost = outer_; }

}  // namespace varnik::autograd
