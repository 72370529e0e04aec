#pragma once
// Setup that a layer runs once, at its first input: inferring a size, drawing
// weights of a shape that input decides. Predictions may race to it on several
// threads: the first runs it under a lock, the others wait and then see its
// result. A setup that throws leaves the layer as it was, for the next input to
// try again.

#include <atomic>
#include <mutex>

namespace varnik::layers {

class FirstInput {
 public:
  // done: nothing is left to set up (the sizes were given).
  explicit FirstInput(bool done) : done_(done) {}
  // A copied layer (never one in use) copies whether its setup is done.
  FirstInput(const FirstInput& other) : done_(other.done()) {}
  FirstInput& operator=(const FirstInput& other) {
    done_.store(other.done(), std::memory_order_release);
    return *this;
  }

  bool done() const { return done_.load(std::memory_order_acquire); }

  template <typename Setup>
  void run_once(Setup&& setup) {
    if (done()) return;
    const std::lock_guard lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return;
    setup();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_;
  std::mutex mutex_;
};

}  // namespace varnik::layers
