/*
 * Provides the single lock behind the use counts and the error for an object already taken.
 */
#include "core/UseCount.h"

#include <stdexcept>
#include <string>

namespace varnik::core {

std::mutex& UseCount::mutex() {
  // A function-local static is initialized once, even when threads make the first call together.
  static std::mutex mutex;
  return mutex;
}

void UseCount::refuse(const char* where, const char* what) {
  throw std::runtime_error(std::string(where) + ": " + what +
                           " is in use by another engine call running at the same time (on another thread, "
                           "or the call whose Python code this is); objects can be shared by calls one after "
                           "another, not at once");
}

}  // namespace varnik::core
