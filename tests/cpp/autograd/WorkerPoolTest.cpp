/*
 * Checks that a run executes each task index exactly once, also when several threads start runs
 * together, when a task starts a run of its own and after a task has thrown. Counting goes through
 * run_counts, which gives each index its own counter, so a skipped task shows as 0 and a repeated
 * one as 2. What other threads observe is gathered in atomics and asserted on the test's own
 * thread after the join or the run.
 */
#include "autograd/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnik::autograd {
namespace {

// Runs `tasks` tasks on up to `threads` threads and returns how often each ran.
std::vector<int> run_counts(int tasks, int threads) {
  // make_unique value-initializes the array, so the counters start at 0.
  auto counts = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(tasks));
  const auto count = [&](int i) { counts[i].fetch_add(1); };
  WorkerPool::run(tasks, threads, count);
  std::vector<int> result;
  // Reading the counters here relies on run returning only after its last task has finished.
  for (int i = 0; i < tasks; ++i) result.push_back(counts[i].load());
  return result;
}

TEST(WorkerPool, EveryTaskRunsExactlyOnce) {
  for (int threads : {1, 2, 4}) {
    for (int tasks : {0, 1, 2, 7, 1000}) {
      EXPECT_EQ(run_counts(tasks, threads), std::vector<int>(tasks, 1)) << tasks << " tasks, " << threads << " threads";
    }
  }
}

TEST(WorkerPool, RunsFromSeveralThreadsAtOnceEachRunEveryTaskOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 200; ++r) {
        if (run_counts(13, 2) != std::vector<int>(13, 1)) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, WorkStartedInsideATaskStaysOnItsThread) {
  EXPECT_FALSE(WorkerPool::inside_task());
  std::atomic<int> strays{0};
  std::atomic<int> inner_runs{0};
  WorkerPool::run(4, 2, [&](int) {
    if (!WorkerPool::inside_task()) strays.fetch_add(1);
    const auto outer = std::this_thread::get_id();
    // The inner run asks for two threads, yet its tasks must stay on the thread of the outer task.
    WorkerPool::run(8, 2, [&](int) {
      if (std::this_thread::get_id() != outer) strays.fetch_add(1);
      inner_runs.fetch_add(1);
    });
  });
  EXPECT_EQ(strays.load(), 0);
  // 4 outer tasks times 8 inner ones.
  EXPECT_EQ(inner_runs.load(), 32);
  EXPECT_FALSE(WorkerPool::inside_task());
}

TEST(WorkerPool, TheFirstExceptionReachesTheCallerAndThePoolStaysUsable) {
  for (int threads : {1, 2}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(WorkerPool::run(64, threads,
                                 [&](int i) {
                                   ran.fetch_add(1);
                                   if (i == 3) throw std::runtime_error("task 3");
                                 }),
                 std::runtime_error);
    // Tasks claimed after the failure are skipped. One thread claims in order,
    // so exactly tasks 0 ... 3 ran; with two, the other thread may claim the rest
    // in the moment before the failure is recorded, so only the rethrow is certain.
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 4);
    }
    // The exception must not leave this thread marked as inside a task.
    EXPECT_FALSE(WorkerPool::inside_task());
    EXPECT_EQ(run_counts(9, threads), std::vector<int>(9, 1));
  }
}

TEST(WorkerPool, RefusesMoreTasksThanTheClaimWordHolds) {
  bool ran = false;
  try {
    // A plain bool is enough because no task may start.
    WorkerPool::run(WorkerPool::kMaxTasks + 1, 2, [&](int) { ran = true; });
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "WorkerPool.run: at most 1048575 tasks, got 1048576");
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace varnik::autograd
