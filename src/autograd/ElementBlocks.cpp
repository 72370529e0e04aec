/*
 * Turns an element count into a block size and block count, limited by threads and minimum block.
 */
#include "autograd/ElementBlocks.h"

#include "autograd/EngineThreads.h"

namespace varnik::autograd {

ElementCut element_cut(int64_t count, int64_t min_block) {
  const int threads = engine_threads();
  if (threads == 1 || count < 2 * min_block || WorkerPool::inside_task()) return {count, 1};
  const int64_t wanted = std::min<int64_t>(threads, count / min_block);
  const int64_t per_block = (count + wanted - 1) / wanted;
  const int64_t size = (per_block + kElementAlign - 1) / kElementAlign * kElementAlign;
  // Recounted because rounding size up can need fewer blocks than wanted: count 40, min_block 10,
  // 4 threads give size 16, so 3 blocks.
  return {size, static_cast<int>((count + size - 1) / size)};
}

}  // namespace varnik::autograd
