/*
 * Checks how for_element_blocks splits a range into blocks. blocks_of runs one pass at a chosen
 * thread count and returns the [begin, end) pairs sorted, which the tests compare with expected
 * counts and edges. The last test starts passes from inside WorkerPool tasks, where no split is
 * expected.
 */
#include "autograd/ElementBlocks.h"

#include "EngineThreadsSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace varnik::autograd {
namespace {

using Blocks = std::vector<std::pair<int64_t, int64_t>>;

// The blocks a pass over count elements is given at this thread setting, in order.
Blocks blocks_of(int64_t count, int64_t min_block, int threads) {
  Blocks blocks;
  // Blocks may arrive from several threads at once, in no fixed order, hence the lock here and the
  // sort after the pass.
  std::mutex mutex;
  testing::with_engine_threads(threads, [&] {
    for_element_blocks(count, min_block, [&](int64_t begin, int64_t end) {
      const std::lock_guard<std::mutex> lock(mutex);
      blocks.emplace_back(begin, end);
    });
  });
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

TEST(ElementBlocks, BlocksCoverThePassOnceOnAlignedEdges) {
  struct Case {
    int64_t count, min_block;
    int threads;
    std::size_t blocks;
  };
  // Expected counts follow the smaller of threads and count / min_block rounded down: 1000 / 400
  // gives 2 despite 3 threads, 199 / 100 gives 1. Five elements stay whole even with min 1 and 4
  // threads.
  const Case cases[] = {
      {1000, 100, 2, 2},  {1000, 100, 3, 3},   {1000, 400, 3, 2},  {1001, 100, 7, 7},
      {199, 100, 2, 1},   {200, 100, 2, 2},    {5, 1, 4, 1},       {1 << 20, kMinLightBlock, 256, 32},
      {1000, 100, 1, 1},  {33, 16, 2, 2},
  };
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.count) + " elements, min " + std::to_string(c.min_block) + ", " +
                              std::to_string(c.threads) + " threads";
    const Blocks blocks = blocks_of(c.count, c.min_block, c.threads);
    EXPECT_EQ(blocks.size(), c.blocks) << where;
    // Each block must begin where the previous one ended, so a gap or overlap fails.
    int64_t next = 0;
    for (const auto& [begin, end] : blocks) {
      EXPECT_EQ(begin, next) << where;
      EXPECT_LT(begin, end) << where;
      if (end != c.count) {
        EXPECT_EQ(end % kElementAlign, 0) << where;
      }
      next = end;
    }
    EXPECT_EQ(next, c.count) << where;
  }
}

TEST(ElementBlocks, AnEmptyPassRunsNothing) {
  EXPECT_TRUE(blocks_of(0, 1, 2).empty());
}

TEST(ElementBlocks, APassInsideAPoolTaskStaysWhole) {
  std::vector<Blocks> inner(2);
  testing::with_engine_threads(2, [&] {
    WorkerPool::run(2, 2, [&](int task) {
      // Each task appends only to its own entry, so no lock is needed while its pass stays on the
      // task's thread.
      for_element_blocks(1000, 100, [&](int64_t begin, int64_t end) { inner[task].emplace_back(begin, end); });
    });
  });
  for (const Blocks& blocks : inner) EXPECT_EQ(blocks, (Blocks{{0, 1000}}));
}

}  // namespace
}  // namespace varnik::autograd
