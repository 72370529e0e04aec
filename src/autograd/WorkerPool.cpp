#include "autograd/WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace varnik::autograd {
namespace {

using Clock = std::chrono::steady_clock;

// How long a thread that waits for work, or for the last started tasks, checks
// in a busy loop before it sleeps: back-to-back products of one training step
// then start without a wake-up, and an idle worker gives its core back soon.
constexpr std::chrono::microseconds kSpin{200};

thread_local bool running_task = false;

// Until when runs stay on their calling thread, in the clock's ticks.
std::atomic<Clock::rep> single_until{0};

Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Marks the calling thread as running a task for the object's lifetime.
class TaskScope {
 public:
  TaskScope() : previous_(running_task) { running_task = true; }
  ~TaskScope() { running_task = previous_; }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  bool previous_;
};

// Spins for up to kSpin until ready() holds; false if it still does not.
template <class Ready>
bool spin_until(Ready&& ready) {
  const auto deadline = Clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if (i % 64 == 63 && Clock::now() > deadline) return false;
  }
}

// The claim word packs the run's generation (top 24 bits), its task count and the
// next unclaimed task (20 bits each), so that one compare-and-swap claims a task
// of the current run and never one of a run that has already ended.
constexpr int kIndexBits = 20;
constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;

uint64_t claim_word(uint64_t generation, uint64_t tasks) {
  return (generation << (2 * kIndexBits)) | (tasks << kIndexBits);
}

class Pool {
 public:
  // Only one thread at a time owns the pool and may start a run.
  bool try_acquire() { return !busy_.exchange(true, std::memory_order_acquire); }
  void release() { busy_.store(false, std::memory_order_release); }

  // Called by the owner.
  void run(int tasks, int threads, WorkerPool::Call call, void* context);

 private:
  void start_workers(int count);
  void note_run(Clock::duration own, Clock::duration waited, int tasks, int own_tasks);
  void start_window();
  void worker_loop(int index);
  // Returns how many tasks the calling thread ran.
  int take_tasks();
  void run_task(int index);

  std::atomic<bool> busy_{false};
  std::atomic<uint64_t> claim_{0};
  std::atomic<uint32_t> wake_{0};
  std::atomic<int> helpers_{0};  // workers with an index below take part
  std::atomic<int> done_{0};
  std::atomic<bool> failed_{false};
  // Written by the owner before it publishes a run; read after a successful claim.
  WorkerPool::Call call_ = nullptr;
  void* context_ = nullptr;
  // Written once per run, by the task that set failed_.
  std::exception_ptr error_;
  uint64_t generation_ = 0;
  int workers_ = 0;
  // The owner's own work and its waits since the current window began.
  Clock::duration window_own_{};
  Clock::duration window_waited_{};
  int window_runs_ = 0;
  int64_t window_tasks_ = 0;
  int64_t window_helped_ = 0;  // tasks run by workers
  int bad_windows_ = 0;  // consecutive bad windows
  // Whether a window since the start or the last back-off had workers run a
  // quarter of the tasks. Before that, few tasks run by workers is not held
  // against them: a worker just started, or woken after a back-off, can take
  // milliseconds to keep pace even on an idle machine. Waits always count.
  bool warm_ = false;
};

void Pool::run(int tasks, int threads, WorkerPool::Call call, void* context) {
  start_workers(threads - 1);
  call_ = call;
  context_ = context;
  error_ = nullptr;
  failed_.store(false, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  helpers_.store(threads - 1, std::memory_order_relaxed);
  generation_ = (generation_ + 1) & ((uint64_t{1} << (64 - 2 * kIndexBits)) - 1);
  const auto start = Clock::now();
  claim_.store(claim_word(generation_, static_cast<uint64_t>(tasks)), std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();

  const int own_tasks = take_tasks();
  const auto own_done = Clock::now();
  auto all_done = [&] { return done_.load(std::memory_order_acquire) == tasks; };
  if (!spin_until(all_done)) {
    for (int seen = done_.load(std::memory_order_acquire); seen != tasks;
         seen = done_.load(std::memory_order_acquire)) {
      done_.wait(seen, std::memory_order_acquire);
    }
  }
  note_run(own_done - start, Clock::now() - own_done, tasks, own_tasks);
  if (error_) std::rethrow_exception(error_);
}

// Judged over short windows rather than run by run, and only after two bad
// windows in a row: an idle machine also has the odd late worker (an interrupt,
// a page fault, a worker still waking after a pause), while a contended one shows
// it window after window. A single long wait (a worker taken off its core in the
// middle of a task) ends its window as a bad one at once.
void Pool::note_run(Clock::duration own, Clock::duration waited, int tasks, int own_tasks) {
  const bool long_wait = waited > WorkerPool::kLongWait && waited > 2 * own;
  window_own_ += own;
  window_waited_ += waited;
  window_tasks_ += tasks;
  window_helped_ += tasks - own_tasks;
  ++window_runs_;
  if (!long_wait && window_own_ < WorkerPool::kWindow && window_runs_ < WorkerPool::kWindowRuns) return;
  const bool few_helped = window_helped_ * 4 < window_tasks_;
  const bool bad = long_wait || window_waited_ * 2 > window_own_ || (few_helped && warm_);
  warm_ = warm_ || !few_helped;
  start_window();
  if (!bad) {
    bad_windows_ = 0;
  } else if (++bad_windows_ >= 2) {
    single_until.store((Clock::now() + WorkerPool::kBackoff).time_since_epoch().count(), std::memory_order_relaxed);
    bad_windows_ = 0;
    warm_ = false;
  }
}

void Pool::start_window() {
  window_own_ = {};
  window_waited_ = {};
  window_tasks_ = 0;
  window_helped_ = 0;
  window_runs_ = 0;
}

// A worker that cannot be started leaves the run to the threads there are.
void Pool::start_workers(int count) {
  for (; workers_ < count; ++workers_) {
    try {
      std::thread(&Pool::worker_loop, this, workers_).detach();
    } catch (const std::system_error&) {
      return;
    }
  }
}

void Pool::worker_loop(int index) {
  uint32_t seen = wake_.load(std::memory_order_acquire);
  for (;;) {
    if (!spin_until([&] { return wake_.load(std::memory_order_acquire) != seen; })) {
      wake_.wait(seen, std::memory_order_acquire);
    }
    seen = wake_.load(std::memory_order_acquire);
    if (index < helpers_.load(std::memory_order_relaxed)) take_tasks();
  }
}

int Pool::take_tasks() {
  int taken = 0;
  uint64_t word = claim_.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t next = word & kIndexMask;
    const uint64_t tasks = (word >> kIndexBits) & kIndexMask;
    if (next >= tasks) return taken;
    if (claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      run_task(static_cast<int>(next));
      ++taken;
      word = claim_.load(std::memory_order_acquire);
    }
  }
}

void Pool::run_task(int index) {
  if (!failed_.load(std::memory_order_relaxed)) {
    TaskScope scope;
    try {
      call_(context_, index);
    } catch (...) {
      if (!failed_.exchange(true, std::memory_order_relaxed)) error_ = std::current_exception();
    }
  }
  done_.fetch_add(1, std::memory_order_release);
  done_.notify_all();
}

// Never destroyed: detached workers may use it until the process ends. A forked
// child has none of the parent's workers and starts over with a new pool.
Pool* current_pool = [] {
  pthread_atfork(nullptr, nullptr, [] { current_pool = new Pool; });
  return new Pool;
}();

void run_here(int tasks, WorkerPool::Call call, void* context) {
  TaskScope scope;
  for (int i = 0; i < tasks; ++i) call(context, i);
}

}  // namespace

bool WorkerPool::inside_task() { return running_task; }

void WorkerPool::run_erased(int tasks, int threads, Call call, void* context) {
  if (tasks > kMaxTasks) {
    throw std::invalid_argument("WorkerPool.run: at most " + std::to_string(kMaxTasks) + " tasks, got " +
                                std::to_string(tasks));
  }
  if (tasks <= 0) return;
  const bool contended = now_ticks() < single_until.load(std::memory_order_relaxed);
  Pool& pool = *current_pool;
  if (tasks == 1 || threads <= 1 || running_task || contended || !pool.try_acquire()) {
    run_here(tasks, call, context);
    return;
  }
  try {
    pool.run(tasks, std::min(threads, tasks), call, context);
  } catch (...) {
    pool.release();
    throw;
  }
  pool.release();
}

}  // namespace varnik::autograd
