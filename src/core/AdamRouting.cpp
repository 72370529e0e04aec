#include "core/AdamRouting.h"

#include "autograd/Vectorize.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace varnik::core {
namespace {

using ExactLimits = AdamRouting::ExactLimits;
using StuckLimits = AdamRouting::StuckLimits;

// Elements per routing block (see the header).
constexpr int64_t kRoutingBlock = 256;

constexpr uint32_t kMagnitudeBits = 0x7fffffffu;
constexpr uint32_t kInfinityBits = 0x7f800000u;

inline bool is_zero(float x) { return (std::bit_cast<uint32_t>(x) << 1) == 0; }

// The update through ExactFloat, for elements whose operands or results may be
// subnormal.
inline void update_exact(float& w_out, float& m_out, float& v_out, float g, const AdamTerms<ExactFloat>& t) {
  ExactFloat m(m_out);
  ExactFloat v(v_out);
  adam_moments(m, v, ExactFloat(g), t);
  m_out = m.to_float();
  v_out = v.to_float();
  // A zero numerator over a positive denominator (v >= 0, eps > 0, c1 > 0) makes
  // the step 0, which leaves a nonzero w as it is: the lot of a first moment stuck
  // at the bottom of the subnormal range. Skipping it saves the exact sqrt and
  // division.
  const ExactFloat numerator = adam_step_numerator(m, t);
  if (numerator.value() == 0.0 && v.value() >= 0.0 && t.epsilon.value() > 0.0 && t.c1.value() > 0.0 &&
      !is_zero(w_out)) {
    return;
  }
  w_out = adam_value(ExactFloat(w_out), numerator, v, t).to_float();
}

// Magnitude bits as a signed key that puts 0 last and keeps the order of the
// rest below it (wrapping): key(x) < key(limit) means 0 < |x| < limit.
constexpr int32_t zero_last_key(uint32_t magnitude) { return static_cast<int32_t>(magnitude + 0x7fffffffu); }

// Bits of 2^e, e from -126 to 128 (2^128 standing for infinity).
constexpr uint32_t power_bits(int32_t e) { return static_cast<uint32_t>(e + 127) << 23; }

// Above these bounds nothing in the update is subnormal for the default betas,
// short of cancellation in m - g, v - g*g, w - update or the fused sums, which no
// cheap test foresees:
// - g*g stays normal for |g| >= 2^-57, and so does the new v, which is at least
//   g*g / 1000 or 0.999 v, for |v| >= 2^-120;
// - the new m is about 0.9 m + 0.1 g, at least 2^-4 of the larger of |m| and |g|;
//   times lr and over a denominator below 2^20 (v below 2^40) it stays above
//   2^-120 when that larger one is at least 2^(-96 - log2 lr).
// The first moment's bound is the second alone (never below 2^-120), the
// gradient's the larger of both. A first moment decaying under zero gradients
// crosses the binades between them on the plain path: 2^-86 to 2^-57, about 190
// steps, at the default rate of 1e-3.
// A non-finite lr keeps every element on the plain path.
ExactLimits exact_limits(float learning_rate) {
  const int32_t none = zero_last_key(1);  // no float lies in (0, 2^-149)
  if (!std::isfinite(learning_rate)) return {none, none, none};
  const int32_t lr_exponent = learning_rate == 0.0f ? 0 : std::ilogb(learning_rate);
  const int32_t m_exponent = std::clamp(-96 - lr_exponent, -120, 128);
  const int32_t g_exponent = std::max(m_exponent, -57);
  return {zero_last_key(power_bits(m_exponent)), zero_last_key(power_bits(g_exponent)),
          zero_last_key(power_bits(-120))};
}

// Whether |m| lies in (0, small_m) or |g| in (0, small_g).
inline bool has_small_moment(float m, float g, const ExactLimits& limits) {
  const uint32_t mb = std::bit_cast<uint32_t>(m) & kMagnitudeBits;
  const uint32_t gb = std::bit_cast<uint32_t>(g) & kMagnitudeBits;
  return (zero_last_key(mb) < limits.small_m) | (zero_last_key(gb) < limits.small_g);
}

// Whether the element's plain update could meet a subnormal operand or result,
// from the bits alone: no float arithmetic touches the inputs here. Non-finite
// elements keep the plain arithmetic, which defines their results.
inline bool needs_exact(float w, float m, float v, float g, const ExactLimits& limits) {
  const uint32_t wb = std::bit_cast<uint32_t>(w) & kMagnitudeBits;
  const uint32_t mb = std::bit_cast<uint32_t>(m) & kMagnitudeBits;
  const uint32_t vb = std::bit_cast<uint32_t>(v) & kMagnitudeBits;
  const uint32_t gb = std::bit_cast<uint32_t>(g) & kMagnitudeBits;
  const bool small_value = std::min(zero_last_key(vb), zero_last_key(wb)) < limits.small_value;
  // Magnitudes fit in 31 bits, so they compare the same signed.
  const auto largest = static_cast<int32_t>(std::max(std::max(wb, mb), std::max(vb, gb)));
  return (has_small_moment(m, g, limits) | small_value) & (largest < static_cast<int32_t>(kInfinityBits));
}

// Whether any element of a block has a small m or g. Blocks without one skip the
// marking: most blocks of most trainings have none, and this test is a fraction
// of update_marking's work. It leaves out v and w: a v that has decayed that far
// under zero gradients comes with a first moment that is long since small, and a
// tiny w costs one slow operation, not a wrong result.
OSTREL_VECTOR_CLONES bool any_small_moment(const float* __restrict m, const float* __restrict g, int64_t n,
                                           const ExactLimits& limits) {
  const ExactLimits bounds = limits;  // a local copy, for the same reason as in update_marking
  uint32_t any = 0;
  for (int64_t k = 0; k < n; ++k) any |= has_small_moment(m[k], g[k], bounds) ? 1u : 0u;
  return any != 0;
}

// mask ? 0 : x for an all-ones or all-zero mask, on the bits.
inline float zero_where(uint32_t mask, float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & ~mask); }

// mask ? a : b for an all-ones or all-zero mask, on the bits.
inline float pick(uint32_t mask, float a, float b) {
  return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & mask) | (std::bit_cast<uint32_t>(b) & ~mask));
}

// A first moment stuck at the bottom of the subnormal range under a zero gradient
// (a dead unit's weight) takes neither path: the update keeps m and w and scales
// v. It applies to |m| of 1 ... max_units multiples of 2^-149, gradients of +-0,
// finite nonzero w, and v from 2^-125 up, which keeps beta2 * v normal for betas
// near 1; max_units is 0 when even one unit does not qualify under these terms.
StuckLimits stuck_limits(const AdamTerms<ExactFloat>& t) {
  constexpr uint32_t kMostUnits = 64;
  // Below this beta2 a v of 2^-125 could scale into the subnormal range.
  if (!(t.beta2.value() >= 0.5)) return {0, power_bits(-125)};
  uint32_t units = 0;
  while (units < kMostUnits) {
    const ExactFloat m(std::bit_cast<float>(units + 1));
    if ((t.beta1 * m).value() != m.value() || adam_step_numerator(m, t).value() != 0.0) break;
    ++units;
  }
  return {units, power_bits(-125)};
}

inline bool is_stuck(float w, float m, float v, float g, const StuckLimits& limits) {
  const uint32_t wb = std::bit_cast<uint32_t>(w) & kMagnitudeBits;
  const uint32_t mb = std::bit_cast<uint32_t>(m) & kMagnitudeBits;
  const uint32_t vb = std::bit_cast<uint32_t>(v);  // with its sign: v must be positive
  const uint32_t gb = std::bit_cast<uint32_t>(g) & kMagnitudeBits;
  return (gb == 0) & (mb - 1u < limits.max_units) & (vb >= limits.smallest_v) & (vb < kInfinityBits) &
         (wb - 1u < kInfinityBits - 1u);
}

struct Marks {
  int32_t exact;
  int32_t stuck;
};

// The plain update of a block with no marked element.
OSTREL_VECTOR_CLONES void update_plain(float* __restrict w, float* __restrict m, float* __restrict v,
                                       const float* __restrict g, int64_t n, const AdamTerms<float>& terms) {
  const AdamTerms<float> t = terms;
  for (int64_t k = 0; k < n; ++k) adam_update(w[k], m[k], v[k], g[k], t);
}

// Marks the elements of one block that need the exact path (all ones in
// `exact`) and applies the plain update to the others, in one pass; returns how
// many elements are exact and how many stuck. Exact ones are computed on zeros
// (which stay normal) and keep their stored values for the exact path. Stuck
// ones are computed with their v and zeros elsewhere: with g = 0 the update
// scales v by beta2, which stays normal, and their stored m and w are kept. An
// unmarked element gets exactly the plain update. The choices are made on bits:
// as branches the compiler would specialise the zero case and no longer
// vectorise the loop.
OSTREL_VECTOR_CLONES Marks update_marking(float* __restrict w, float* __restrict m, float* __restrict v,
                                          const float* __restrict g, uint32_t* __restrict exact, int64_t n,
                                          const AdamTerms<float>& terms, const ExactLimits& exact_bounds,
                                          const StuckLimits& stuck_bounds) {
  // Local copies: nothing stored below can change them.
  const AdamTerms<float> t = terms;
  const ExactLimits limits = exact_bounds;
  const StuckLimits stuck_limits = stuck_bounds;
  int32_t exact_count = 0;
  int32_t stuck_count = 0;
  for (int64_t k = 0; k < n; ++k) {
    const float w0 = w[k], m0 = m[k], v0 = v[k], g0 = g[k];
    const uint32_t stuck_flag = is_stuck(w0, m0, v0, g0, stuck_limits) ? ~0u : 0u;
    const uint32_t exact_flag = needs_exact(w0, m0, v0, g0, limits) ? ~stuck_flag : 0u;
    exact[k] = exact_flag;
    stuck_count += static_cast<int32_t>(stuck_flag & 1u);
    exact_count += static_cast<int32_t>(exact_flag & 1u);
    const uint32_t skip = exact_flag | stuck_flag;
    float wk = zero_where(skip, w0);
    float mk = zero_where(skip, m0);
    float vk = zero_where(exact_flag, v0);
    adam_update(wk, mk, vk, zero_where(skip, g0), t);
    w[k] = pick(skip, w0, wk);
    m[k] = pick(skip, m0, mk);
    v[k] = pick(exact_flag, v0, vk);
  }
  return {exact_count, stuck_count};
}

AdamTerms<ExactFloat> exact_terms(const AdamTerms<float>& t) {
  return {ExactFloat(t.beta1), ExactFloat(t.beta2), ExactFloat(t.learning_rate),
          ExactFloat(t.epsilon), ExactFloat(t.c1), ExactFloat(t.c2inv)};
}

}  // namespace

AdamRouting::AdamRouting(const AdamTerms<float>& terms)
    : terms_(terms),
      exact_terms_(exact_terms(terms)),
      exact_limits_(exact_limits(terms.learning_rate)),
      stuck_limits_(stuck_limits(exact_terms_)) {}

int64_t AdamRouting::update(float* w, float* m, float* v, const float* g, int64_t n) const {
  uint32_t exact_flags[kRoutingBlock];
  int32_t marked_at[kRoutingBlock];
  int64_t special_count = 0;
  for (int64_t start = 0; start < n; start += kRoutingBlock) {
    const int64_t length = std::min(kRoutingBlock, n - start);
    float* wb = w + start;
    float* mb = m + start;
    float* vb = v + start;
    const float* gb = g + start;
    if (!any_small_moment(mb, gb, length, exact_limits_)) {
      update_plain(wb, mb, vb, gb, length, terms_);
      continue;
    }
    const Marks marks = update_marking(wb, mb, vb, gb, exact_flags, length, terms_, exact_limits_, stuck_limits_);
    special_count += marks.exact + marks.stuck;
    if (marks.exact == 0) continue;
    // The marked positions first, without a branch per element (they fall at random).
    int32_t found = 0;
    for (int32_t k = 0; k < length; ++k) {
      marked_at[found] = k;
      found += static_cast<int32_t>(exact_flags[k] & 1u);
    }
    for (int32_t i = 0; i < found; ++i) {
      const int32_t k = marked_at[i];
      update_exact(wb[k], mb[k], vb[k], gb[k], exact_terms_);
    }
  }
  return special_count;
}

}  // namespace varnik::core
