#pragma once
// How the pooling ops share a batch among the engine's threads: the image planes
// (one channel of one sample each) are cut into blocks of consecutive planes by
// for_element_blocks (ElementBlocks.h), one WorkerPool task per block. Every plane
// is pooled on its own, so a block reads and writes only its own planes' values
// and gradients, and the results are the same bits for every cut.

#include "autograd/ElementBlocks.h"
#include "autograd/ops/Conv2dGeometry.h"

#include <algorithm>
#include <cstdint>

namespace varnik::autograd::ops {

// Waking a worker costs about as much as pooling a few tens of thousands of
// values, and far more when another process holds its core: a block holds at
// least this many input values.
constexpr int64_t kMinPoolValuesPerTask = int64_t{1} << 16;

// Calls block(first, last) for the planes [first, last) of each block; `plane_values`
// is the input values per plane.
template <class Block>
void for_plane_blocks(int64_t planes, int64_t plane_values, Block&& block) {
  const int64_t min_planes = std::max<int64_t>(1, (kMinPoolValuesPerTask + plane_values - 1) / plane_values);
  for_element_blocks(planes, min_planes, block);
}

// The common window that both pooling ops run through a kernel of its own: 2 x 2
// at stride 2 without padding.
inline bool is_2x2(const Conv2dGeometry& g) { return g.kernel_size == 2 && g.stride == 2 && g.pad == 0; }

}  // namespace varnik::autograd::ops
