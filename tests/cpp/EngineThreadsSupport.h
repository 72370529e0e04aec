#pragma once
// Runs test code at a given engine thread count without leaving that count
// behind: on a thread of its own, whose own setting (EngineThreads.h) dies with
// it, so the count the other tests follow stays as it was.

#include "autograd/EngineThreads.h"

#include <exception>
#include <thread>
#include <utility>

namespace varnik::testing {

// Calls fn() on a new thread whose engine thread count is `threads`, and waits
// for it; an exception from fn is rethrown here.
template <class Fn>
void with_engine_threads(int threads, Fn&& fn) {
  std::exception_ptr error;
  std::thread runner([&] {
    try {
      autograd::set_thread_engine_threads(threads);
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  runner.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace varnik::testing
