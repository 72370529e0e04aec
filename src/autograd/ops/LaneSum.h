#pragma once
// A sum of n terms in eight interleaved partial sums, added up in a fixed order
// at the end. A plain running sum is a chain the compiler may not reorder, so its
// loop stays scalar; the eight lanes vectorize, and every build (vector or
// scalar) adds the same terms in the same order.

#include <cstdint>

namespace varnik::autograd::ops {

inline constexpr int64_t kSumLanes = 8;

// term(0) + ... + term(n - 1): term(j) goes to lane j % 8; the lanes are summed
// from the first to the last.
template <class Term>
inline float lane_sum(int64_t n, Term term) {
  float lanes[kSumLanes] = {};
  int64_t j = 0;
  for (; j + kSumLanes <= n; j += kSumLanes) {
    for (int64_t l = 0; l < kSumLanes; ++l) lanes[l] += term(j + l);
  }
  for (int64_t l = 0; j < n; ++j, ++l) lanes[l] += term(j);
  float sum = 0.0f;
  for (float lane : lanes) sum += lane;
  return sum;
}

}  // namespace varnik::autograd::ops
