#pragma once
// The thread count of one OpenMP region, kept at one while the machine is too busy
// to run the region's other threads promptly.
//
// On a machine whose cores are all taken (another training, a build), a second
// thread of ours is often not scheduled for a whole time slice, and every region
// then waits for it: the work runs many times slower than on one thread. A
// region records when each of its threads finishes its share; when they finish
// far apart (more than kMinSpread and more than a quarter of the share itself),
// the cores were contended, and for the next kBackoff every region runs on one
// thread. After that the next region tries its full count again.
//
// Callers must keep their results independent of threads(): split the work by
// the count they asked for and let the threads that run take the pieces.
//
// Usage: ParallelRegion region(wanted); #pragma omp parallel
// num_threads(region.threads()) { ... region.done_with_share(); } region.finish();

#include <chrono>
#include <cstdint>
#include <vector>

namespace varnik::autograd {

class ParallelRegion {
 public:
  static constexpr std::chrono::microseconds kMinSpread{200};
  static constexpr std::chrono::milliseconds kBackoff{500};

  explicit ParallelRegion(int wanted);
  int threads() const { return threads_; }
  // Called by every thread of the region once its share is done.
  void done_with_share();
  // Called after the region, on the thread that opened it.
  void finish();

 private:
  int threads_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::chrono::steady_clock::time_point> done_;
};

}  // namespace varnik::autograd
