#pragma once
// Element-wise passes spread over the engine threads: a pass over the elements
// [0, count) is cut into one block per engine thread, each run on the WorkerPool,
// when it is long enough that every block pays for handing it to a worker.
//
// The cut depends only on count, the caller's minimum block and engine_threads(),
// never on how many threads actually ran; inside a pool task the pass stays whole
// on the calling thread. Block edges fall on multiples of kElementAlign elements, so
// two blocks of float arrays that start on a cache line never share one. A pass
// that computes every element on its own gives the same values whatever the cut;
// passes that combine elements must not use this.
//
// pass(begin, end) is called once per block with 0 <= begin < end <= count; the
// blocks do not overlap and cover [0, count). Nothing is allocated once the pool's
// workers exist; an exception thrown by a block reaches the caller (WorkerPool).

#include "autograd/WorkerPool.h"

#include <algorithm>
#include <cstdint>

namespace varnik::autograd {

// Below these, a block costs about as much as handing it to a worker: light
// passes such as a copy, ReLU or the SGD update, and heavy ones of tens of
// operations per element (Adam, GELU). Measured on cache-resident passes with two
// threads: a ReLU or copy of 2^16 elements cut in two took 7 to 17 % less time
// than whole, of 2^17 37 to 53 % less; Adam's update of 2^13 elements cut in two
// took 23 % more, of 2^14 5 % less, of 2^15 18 % less.
constexpr int64_t kMinLightBlock = int64_t{1} << 15;
constexpr int64_t kMinHeavyBlock = int64_t{1} << 14;

constexpr int64_t kElementAlign = 16;

// The fewest rows of `cols` values worth a block of a light pass (a row copy).
inline int64_t min_light_rows(int64_t cols) {
  return std::max<int64_t>(1, kMinLightBlock / std::max<int64_t>(cols, 1));
}

struct ElementCut {
  int64_t size = 0;  // elements per block, the last block possibly shorter
  int blocks = 1;
};

// How [0, count) is cut for blocks of at least min_block elements.
ElementCut element_cut(int64_t count, int64_t min_block);

template <class Pass>
void for_element_blocks(int64_t count, int64_t min_block, Pass&& pass) {
  if (count <= 0) return;
  // Short passes, the commonest, decide here without asking for the thread count.
  if (count < 2 * min_block) {
    pass(int64_t{0}, count);
    return;
  }
  const ElementCut cut = element_cut(count, min_block);
  if (cut.blocks == 1) {
    pass(int64_t{0}, count);
    return;
  }
  WorkerPool::run(cut.blocks, cut.blocks, [&](int block) {
    const int64_t begin = block * cut.size;
    pass(begin, std::min(count, begin + cut.size));
  });
}

}  // namespace varnik::autograd
