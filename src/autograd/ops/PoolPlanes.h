#pragma once
// How the pooling ops share a batch among the engine's threads: the image planes
// (one channel of one sample each) are cut into blocks of consecutive planes, one
// WorkerPool task per block. Every plane is pooled on its own, so a block reads and
// writes only its own planes' values and gradients, and the results are the same
// bits for every cut; the cut still depends on the shapes and engine_threads()
// alone, as everywhere in the engine.

#include "autograd/EngineThreads.h"
#include "autograd/WorkerPool.h"

#include <algorithm>
#include <cstdint>

namespace varnik::autograd::ops {

// Waking a worker costs about as much as pooling a few tens of thousands of
// values, and far more when another process holds its core: a block holds at
// least this many input values.
constexpr int64_t kMinPoolValuesPerTask = int64_t{1} << 16;

// Calls block(first, last) for the planes [first, last) of each block, on up to
// engine_threads() threads; `plane_values` is the input values per plane.
template <class Block>
void for_plane_blocks(int64_t planes, int64_t plane_values, Block&& block) {
  const int64_t useful = std::max<int64_t>(1, std::min(planes, planes * plane_values / kMinPoolValuesPerTask));
  const int blocks = static_cast<int>(std::min<int64_t>(engine_threads(), useful));
  if (blocks == 1) {
    block(int64_t{0}, planes);
    return;
  }
  WorkerPool::run(blocks, blocks, [&](int b) {
    // The first planes % blocks blocks take one plane more.
    const int64_t size = planes / blocks;
    const int64_t extra = planes % blocks;
    const int64_t first = b * size + std::min<int64_t>(b, extra);
    block(first, first + size + (b < extra ? 1 : 0));
  });
}

}  // namespace varnik::autograd::ops
