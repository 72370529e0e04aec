#pragma once
// AdamRouting: applies the Adam update (AdamUpdate.h) to a run of elements,
// keeping elements that meet subnormal numbers off the processor's slow path.
//
// Moments decaying under zero gradients end in the subnormal range and stay, and
// every float operation on a subnormal operand or result takes a slow microcode
// path on common processors. A cheap test on the inputs' bits sends such elements
// through ExactFloat instead: the same update with the same results, no flushing
// to zero. The commonest of them, a first moment stuck at the bottom of the
// subnormal range under a zero gradient, keeps m and w (beta1 * m rounds back to
// m, m * lr to 0) and is updated with the plain elements, several at a time.
//
// The routing never changes a result, only the path that computes it: whatever
// the betas and the learning rate, every element ends with the bits of the plain
// float update. The bounds are worked out once per step (the constructor) and are
// tightest for the default betas.
//
// Elements go in blocks of kRoutingBlock: a block's flags live on the stack and
// its values stay in the first-level cache between the passes (a test for small
// moments, then either the plain update or marking with the plain update of the
// unmarked elements, then the exact one). Nothing is allocated.

#include "core/AdamUpdate.h"
#include "core/ExactFloat.h"

#include <cstdint>

namespace varnik::core {

class AdamRouting {
 public:
  explicit AdamRouting(const AdamTerms<float>& terms);

  // Updates n elements in place with the step's terms; returns how many took the
  // exact path or the stuck shortcut.
  int64_t update(float* w, float* m, float* v, const float* g, int64_t n) const;

  // Bounds as signed keys of the magnitude bits (see AdamRouting.cpp): an element
  // goes the exact way when |m| lies in (0, small_m), |g| in (0, small_g) or |v|
  // or |w| in (0, small_value).
  struct ExactLimits {
    int32_t small_m;
    int32_t small_g;
    int32_t small_value;
  };
  // Stuck first moments: |m| of 1 ... max_units multiples of 2^-149 and v from
  // smallest_v (as bits) up.
  struct StuckLimits {
    uint32_t max_units;
    uint32_t smallest_v;
  };

 private:
  AdamTerms<float> terms_;
  AdamTerms<ExactFloat> exact_terms_;
  ExactLimits exact_limits_;
  StuckLimits stuck_limits_;
};

}  // namespace varnik::core
