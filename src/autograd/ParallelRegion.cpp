#include "autograd/ParallelRegion.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

namespace varnik::autograd {
namespace {

using Clock = std::chrono::steady_clock;

// Until when regions run on one thread, in the clock's ticks since its epoch.
std::atomic<Clock::rep> single_until{0};

Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

}  // namespace

ParallelRegion::ParallelRegion(int wanted)
    : threads_(wanted > 1 && now_ticks() < single_until.load(std::memory_order_relaxed) ? 1 : wanted),
      start_(Clock::now()) {
  if (threads_ > 1) done_.resize(static_cast<std::size_t>(threads_));
}

void ParallelRegion::done_with_share() {
  const auto t = static_cast<std::size_t>(omp_get_thread_num());
  if (t < done_.size()) done_[t] = Clock::now();
}

void ParallelRegion::finish() {
  if (done_.empty()) return;
  // A thread that never ran keeps the start time: it counts as finished first.
  for (auto& done : done_) done = std::max(done, start_);
  const auto [first, last] = std::minmax_element(done_.begin(), done_.end());
  const auto spread = *last - *first;
  const auto share = *first - start_;
  if (spread > kMinSpread && spread * 4 > share) {
    single_until.store((Clock::now() + kBackoff).time_since_epoch().count(), std::memory_order_relaxed);
  }
}

}  // namespace varnik::autograd
