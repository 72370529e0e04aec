#pragma once
// The engine's worker threads: runs the tasks 0 ... n - 1 of one piece of work,
// each exactly once, on the calling thread and on idle workers.
//
// Tasks are claimed one at a time from a shared counter, and the calling thread
// claims like any worker. A worker that is slow to wake (another process holds
// its core) simply finds no task left: the caller waits only for tasks that
// another thread has started, never for a thread that has not yet run. Callers
// cut their work into tasks by their thread setting alone, so a result never
// depends on how many threads actually took part, or on which.
//
// The pool watches windows of its callers' runs (kWindowRuns runs, or kWindow of
// their own work if that comes first). A window is bad when callers waited for
// started tasks more than half as long as they worked, when workers ran under a
// quarter of the tasks, or when one run waited over kLongWait and more than twice
// its own work: then another process holds the workers' cores, and the extra
// threads only add waiting and wake-ups. Few tasks run by workers counts only
// once a window since the start (or the last back-off) had workers run a quarter:
// freshly started or long-asleep workers lag for a few milliseconds even on an
// idle machine. After two bad windows in a row, every run stays on its calling
// thread for the next kBackoff; then the workers are tried again.
//
// One process-wide pool. A run that finds the pool busy (another thread's run,
// or a task of its own that runs work in turn) does its tasks on its own thread.
// Workers are started when a run first asks for them (threads - 1 of them) and
// live as long as the process; they sleep while there is no work. After fork()
// the child starts with a fresh pool.
//
// A task that throws: the remaining unclaimed tasks are skipped, and the first
// exception is rethrown on the calling thread once every started task ended.
// A run allocates nothing once its workers exist.

#include <chrono>
#include <memory>
#include <type_traits>

namespace varnik::autograd {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kWindow{20};
  static constexpr int kWindowRuns = 8;
  static constexpr std::chrono::milliseconds kLongWait{1};
  static constexpr std::chrono::milliseconds kBackoff{500};
  static constexpr int kMaxTasks = (1 << 20) - 1;

  // Calls task(i) for every i in [0, tasks), using up to `threads` threads; tasks
  // must not touch each other's outputs. Throws std::invalid_argument for more
  // than kMaxTasks tasks.
  template <class Task>
  static void run(int tasks, int threads, Task&& task) {
    using Stored = std::remove_reference_t<Task>;
    run_erased(tasks, threads, &call<Stored>, const_cast<void*>(static_cast<const void*>(std::addressof(task))));
  }

  // True while the calling thread runs a task: work it starts stays on it.
  static bool inside_task();

  // A task with its captures erased: call(context, index).
  using Call = void (*)(void* context, int index);

 private:
  template <class Task>
  static void call(void* context, int index) {
    (*static_cast<Task*>(context))(index);
  }
  static void run_erased(int tasks, int threads, Call call, void* context);
};

}  // namespace varnik::autograd
