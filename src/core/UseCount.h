#pragma once
// Which engine calls are using an object right now. ExclusiveUse and
// SharedEvaluation alone read and write it, under the one lock below: a call takes
// several objects at once, and takes them once per call, never per batch.
//
// A call nested in another on the same thread (Python code that the outer call
// runs: a fit's callback, a traced forward) finds the outer one paused, so it may
// use the outer call's objects as if it ran after it.

#include <functional>
#include <mutex>
#include <thread>

namespace varnik::core {

struct UseCount {
  // How many calls of the thread `owner` use the object exclusively, nested.
  int exclusive = 0;
  std::thread::id owner;
  // How many predictions share it.
  int shared = 0;
  // A layer's training flag from before the predictions that share it.
  bool mode_before = true;

  bool takeable_exclusively() const {
    return shared == 0 && (exclusive == 0 || owner == std::this_thread::get_id());
  }
  bool shareable() const { return exclusive == 0 || owner == std::this_thread::get_id(); }

  static std::mutex& mutex();
  // std::runtime_error: "<where>: <what> is in use by another engine call ...".
  [[noreturn]] static void refuse(const char* where, const char* what);
};

// Run by an engine call once it holds every object it uses, before it starts its
// work. The bindings release the interpreter lock there: a call that found its
// objects free owns them before another Python thread runs.
using OnClaimed = std::function<void()>;

}  // namespace varnik::core
