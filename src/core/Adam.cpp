#include "core/Adam.h"

#include "autograd/Vectorize.h"
#include "core/ExactFloat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace varnik::core {
namespace {

struct UpdateTerms {
  float beta1;
  float beta2;
  float learning_rate;
  float epsilon;
  float c1;
  float c2inv;
};

// Elements go through the update in chunks this long: a chunk's flags live on the
// stack and its values stay in the first-level cache between the passes (marking,
// the plain update, the exact one).
constexpr int64_t kChunk = 256;

inline void update(float& w, float& m, float& v, float g, const UpdateTerms& t) {
  m = std::fmaf(t.beta1, m - g, g);
  const float gg = g * g;
  v = std::fmaf(t.beta2, v - gg, gg);
  w = w - (m * t.learning_rate) / ((std::sqrt(v * t.c2inv) + t.epsilon) * t.c1);
}

// The same update through ExactFloat, for elements whose operands or results may
// be subnormal: same operations, same order, same bits, no slow hardware path.
struct ExactTerms {
  ExactFloat beta1;
  ExactFloat beta2;
  ExactFloat learning_rate;
  ExactFloat epsilon;
  ExactFloat c1;
  ExactFloat c2inv;
};

inline bool is_zero(float x) { return (std::bit_cast<uint32_t>(x) << 1) == 0; }

struct ExactMoments {
  ExactFloat m;
  ExactFloat v;
};

inline ExactMoments new_moments(float m, float v, float g_in, const ExactTerms& t) {
  // Under a zero gradient (the usual case here) nonzero moments just scale:
  // m - g = m, g*g = +0, v - g*g = v, and adding a zero to a nonzero product
  // changes nothing before the rounding.
  if (is_zero(g_in) & !is_zero(m) & !is_zero(v)) return {t.beta1 * ExactFloat(m), t.beta2 * ExactFloat(v)};
  const ExactFloat g(g_in);
  const ExactFloat gg = g * g;
  return {fma(t.beta1, ExactFloat(m) - g, g), fma(t.beta2, ExactFloat(v) - gg, gg)};
}

inline void update_exact(float& w_out, float& m_out, float& v_out, float g, const ExactTerms& t) {
  const auto [m, v] = new_moments(m_out, v_out, g, t);
  const ExactFloat numerator = m * t.learning_rate;
  m_out = m.to_float();
  v_out = v.to_float();
  // A zero numerator over a positive denominator (v >= 0, eps > 0, c1 > 0) makes
  // the update 0, which leaves a nonzero w as it is: the lot of a first moment
  // stuck at the bottom of the subnormal range.
  if (numerator.value() == 0.0 && v.value() >= 0.0 && !is_zero(w_out)) return;
  w_out = (ExactFloat(w_out) - numerator / ((sqrt(v * t.c2inv) + t.epsilon) * t.c1)).to_float();
}

constexpr uint32_t kMagnitudeBits = 0x7fffffffu;
constexpr uint32_t kInfinityBits = 0x7f800000u;

// Magnitude bits as a signed key that puts 0 last and keeps the order of the
// rest below it (wrapping): key(x) < key(limit) means 0 < |x| < limit.
constexpr int32_t zero_last_key(uint32_t magnitude) { return static_cast<int32_t>(magnitude + 0x7fffffffu); }

// Bits of 2^e, e from -126 to 128 (2^128 standing for infinity).
constexpr uint32_t power_bits(int32_t e) { return static_cast<uint32_t>(e + 127) << 23; }

// The lane test's bounds as keys: an element goes the exact way when |m| or |g|
// lies in (0, small_moment) or |v| or |w| in (0, small_value).
struct ExactLimits {
  int32_t small_moment;
  int32_t small_value;
};

// Above these bounds nothing in the update is subnormal, short of cancellation in
// m - g, v - g*g, w - update or the fused sums, which no cheap test foresees:
// - g*g stays normal for |g| >= 2^-57, and so does the new v, which is at least
//   g*g / 1000 or 0.999 v, for |v| >= 2^-120;
// - the new m is about 0.9 m + 0.1 g, at least 2^-4 of the larger of |m| and |g|;
//   times lr and over a denominator below 2^20 (v below 2^40) it stays above
//   2^-120 when that larger one is at least 2^(-96 - log2 lr), a bound below the
//   2^-57 of g unless lr < 2^-39.
// A non-finite lr keeps every element on the plain path.
ExactLimits exact_limits(float learning_rate) {
  const int32_t none = zero_last_key(1);  // no float lies in (0, 2^-149)
  if (!std::isfinite(learning_rate)) return {none, none};
  const int32_t lr_exponent = learning_rate == 0.0f ? 0 : std::ilogb(learning_rate);
  const int32_t moment_exponent = std::clamp(-96 - lr_exponent, -57, 128);
  return {zero_last_key(power_bits(moment_exponent)), zero_last_key(power_bits(-120))};
}

// Whether |m| or |g| lies in (0, small_moment).
inline bool has_small_moment(float m, float g, const ExactLimits& limits) {
  const uint32_t mb = std::bit_cast<uint32_t>(m) & kMagnitudeBits;
  const uint32_t gb = std::bit_cast<uint32_t>(g) & kMagnitudeBits;
  return std::min(zero_last_key(mb), zero_last_key(gb)) < limits.small_moment;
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

// Whether any element of a chunk has a small m or g. Chunks without one skip the
// marking: most chunks of most trainings have none, and this test is a fraction of
// mark_chunk's work. It leaves out v and w: a v that has decayed that far under
// zero gradients comes with a first moment that is long since small, and a tiny
// w costs one slow operation, not a wrong result.
OSTREL_VECTOR_CLONES bool any_small_moment(const float* __restrict m, const float* __restrict g, int64_t n,
                                           const ExactLimits& limits) {
  const ExactLimits bounds = limits;  // a local copy, for the same reason as in mark_chunk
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

// A first moment stuck at the bottom of the subnormal range under a zero
// gradient (a dead unit's weight) takes neither path: beta1 * m rounds back to
// m, m * lr rounds to 0, so the update keeps m and w and scales v. It applies to
// |m| of 1 ... max_units multiples of 2^-149, gradients of +-0, finite nonzero
// w, and v from 2^-125 up, which keeps beta2 * v normal; max_units is 0 when even
// one unit does not qualify under these beta1 and lr.
struct StuckLimits {
  uint32_t max_units;
  uint32_t smallest_v;
};

StuckLimits stuck_limits(const ExactTerms& t) {
  constexpr uint32_t kMostUnits = 64;
  uint32_t units = 0;
  while (units < kMostUnits) {
    const ExactFloat m(std::bit_cast<float>(units + 1));
    if ((t.beta1 * m).value() != m.value() || (m * t.learning_rate).value() != 0.0) break;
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

// Marks (all ones) the elements of one chunk that need the exact path in
// `exact` and the stuck ones in `stuck`; returns how many of each.
OSTREL_VECTOR_CLONES Marks mark_chunk(const float* __restrict w, const float* __restrict m, const float* __restrict v,
                                      const float* __restrict g, uint32_t* __restrict exact,
                                      uint32_t* __restrict stuck, int64_t n, const ExactLimits& exact_bounds,
                                      const StuckLimits& stuck_bounds) {
  // Local copies: nothing stored below can change them.
  const ExactLimits limits = exact_bounds;
  const StuckLimits stuck_limits = stuck_bounds;
  int32_t exact_count = 0;
  int32_t stuck_count = 0;
  for (int64_t k = 0; k < n; ++k) {
    const uint32_t stuck_flag = is_stuck(w[k], m[k], v[k], g[k], stuck_limits) ? ~0u : 0u;
    const uint32_t exact_flag = needs_exact(w[k], m[k], v[k], g[k], limits) ? ~stuck_flag : 0u;
    stuck[k] = stuck_flag;
    exact[k] = exact_flag;
    stuck_count += static_cast<int32_t>(stuck_flag & 1u);
    exact_count += static_cast<int32_t>(exact_flag & 1u);
  }
  return {exact_count, stuck_count};
}

// The plain update of a chunk with no marked element.
OSTREL_VECTOR_CLONES void update_plain(float* __restrict w, float* __restrict m, float* __restrict v,
                                       const float* __restrict g, int64_t n, const UpdateTerms& terms) {
  const UpdateTerms t = terms;
  for (int64_t k = 0; k < n; ++k) update(w[k], m[k], v[k], g[k], t);
}

// The plain update of a chunk's unmarked elements. Marked ones are computed on
// zeros (which stay normal): exact ones keep their stored values for the exact
// path, stuck ones get their update here. The choices are made on bits: as
// branches the compiler would specialise the zero case and no longer vectorise
// the loop.
OSTREL_VECTOR_CLONES void update_unmarked(float* __restrict w, float* __restrict m, float* __restrict v,
                                          const float* __restrict g, const uint32_t* __restrict exact,
                                          const uint32_t* __restrict stuck, int64_t n, const UpdateTerms& terms) {
  const UpdateTerms t = terms;
  for (int64_t k = 0; k < n; ++k) {
    const uint32_t skip = exact[k] | stuck[k];
    const float w0 = w[k], m0 = m[k], v0 = v[k];
    float wk = zero_where(skip, w0);
    float mk = zero_where(skip, m0);
    float vk = zero_where(skip, v0);
    update(wk, mk, vk, zero_where(skip, g[k]), t);
    // fmaf(beta2, v - 0, 0) of a stuck element is this product.
    const float v_stuck = t.beta2 * zero_where(~stuck[k], v0);
    w[k] = pick(skip, w0, wk);
    m[k] = pick(skip, m0, mk);
    v[k] = pick(exact[k], v0, pick(stuck[k], v_stuck, vk));
  }
}

// What routes elements off the plain path; the same for every parameter of a step.
struct Routing {
  ExactLimits limits;
  ExactTerms exact;
  StuckLimits stuck_bounds;
};

Routing routing_for(const UpdateTerms& t) {
  const ExactTerms exact{ExactFloat(t.beta1), ExactFloat(t.beta2), ExactFloat(t.learning_rate),
                         ExactFloat(t.epsilon), ExactFloat(t.c1),   ExactFloat(t.c2inv)};
  return {exact_limits(t.learning_rate), exact, stuck_limits(exact)};
}

// Updates n elements; returns how many took the exact path or the stuck shortcut.
int64_t update_all(float* w, float* m, float* v, const float* g, int64_t n, const UpdateTerms& t,
                   const Routing& routing) {
  const auto& [limits, exact, stuck_bounds] = routing;
  uint32_t exact_flags[kChunk];
  uint32_t stuck_flags[kChunk];
  int32_t marked_at[kChunk];
  int64_t special_count = 0;
  for (int64_t start = 0; start < n; start += kChunk) {
    const int64_t length = std::min(kChunk, n - start);
    float* wc = w + start;
    float* mc = m + start;
    float* vc = v + start;
    const float* gc = g + start;
    if (!any_small_moment(mc, gc, length, limits)) {
      update_plain(wc, mc, vc, gc, length, t);
      continue;
    }
    const Marks marks = mark_chunk(wc, mc, vc, gc, exact_flags, stuck_flags, length, limits, stuck_bounds);
    if (marks.exact == 0 && marks.stuck == 0) {
      update_plain(wc, mc, vc, gc, length, t);
      continue;
    }
    update_unmarked(wc, mc, vc, gc, exact_flags, stuck_flags, length, t);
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
      update_exact(wc[k], mc[k], vc[k], gc[k], exact);
    }
  }
  return special_count;
}

// base^exponent (exponent >= 0) by repeated squaring, in double precision.
double power(double base, int32_t exponent) {
  double result = 1.0;
  for (auto e = static_cast<uint32_t>(exponent); e != 0; e >>= 1) {
    if (e & 1u) result *= base;
    base *= base;
  }
  return result;
}

std::string shape_text(const Matrix& m) { return std::to_string(m.rows()) + " x " + std::to_string(m.cols()); }

}  // namespace

void Adam::set_parameters(const std::vector<Tensor*>& params) {
  require_present(params, "Adam.set_parameters");
  std::vector<Tensor*> registered = params;
  std::vector<Matrix> first;
  std::vector<Matrix> second;
  first.reserve(params.size());
  second.reserve(params.size());
  for (const Tensor* w : params) {
    first.push_back(Matrix::zeros(w->data.rows(), w->data.cols()));
    second.push_back(Matrix::zeros(w->data.rows(), w->data.cols()));
  }
  parameters_.swap(registered);
  first_moments_.swap(first);
  second_moments_.swap(second);
  step_count_ = 0;
  state_loaded_ = false;
}

void Adam::require_state_fits() const {
  if (first_moments_.size() != parameters_.size() || second_moments_.size() != parameters_.size()) {
    throw std::runtime_error("Adam.step: the loaded optimizer state holds " + std::to_string(first_moments_.size()) +
                             " moment pairs but " + std::to_string(parameters_.size()) +
                             " parameters are registered");
  }
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Matrix& w = parameters_[i]->data;
    if (first_moments_[i].same_shape(w) && second_moments_[i].same_shape(w)) continue;
    if (state_loaded_) {
      throw std::runtime_error("Adam.step: the loaded optimizer state does not fit parameter " + std::to_string(i) +
                               ": its moments are " + shape_text(first_moments_[i]) + ", the parameter is " +
                               shape_text(w));
    }
    throw std::invalid_argument("Adam.step: parameter " + std::to_string(i) + " is " + shape_text(w) +
                                " but was " + shape_text(first_moments_[i]) + " when registered");
  }
}

void Adam::step() {
  require_state_fits();
  require_gradients("Adam.step");
  // Held at the maximum: beta^t has underflowed to 0 long before, so the bias
  // terms no longer change.
  if (step_count_ < std::numeric_limits<int32_t>::max()) ++step_count_;
  exact_updates_ = 0;
  if (parameters_.empty()) return;

  const float c1 = static_cast<float>(1.0 - power(beta1_, step_count_));
  const float c2 = static_cast<float>(1.0 - power(beta2_, step_count_));
  const UpdateTerms terms{beta1_, beta2_, learning_rate_, epsilon_, c1, 1.0f / c2};
  const Routing routing = routing_for(terms);
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    Tensor& w = *parameters_[i];
    if (!w.requires_grad || w.data.size() == 0) continue;
    exact_updates_ += update_all(w.data.data(), first_moments_[i].data(), second_moments_[i].data(), w.grad.data(),
                                 w.data.size(), terms, routing);
  }
}

void Adam::save_state(BinaryWriter& out) {
  out.write<int32_t>(step_count_);
  out.write<uint64_t>(first_moments_.size());
  for (const Matrix& m : first_moments_) {
    out.write<int64_t>(m.rows());
    out.write<int64_t>(m.cols());
    out.write_floats(m);
  }
  for (const Matrix& m : second_moments_) out.write_floats(m);
}

void Adam::load_state(BinaryReader& in) {
  const auto step_count = in.read<int32_t>("the step count");
  if (step_count < 0) in.malformed("negative step count " + std::to_string(step_count));
  const auto count = in.read<uint64_t>("the number of moment pairs");
  // Each first-moment record holds at least its two shape fields.
  if (count > in.remaining() / 16) {
    in.malformed(std::to_string(count) + " moment pairs exceed the " + std::to_string(in.remaining()) +
                 " bytes that follow");
  }

  std::vector<Matrix> first;
  first.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::string record = "first moment " + std::to_string(i);
    const auto rows = in.read<int64_t>("the shape of " + record);
    const auto cols = in.read<int64_t>("the shape of " + record);
    if (rows < 0 || cols < 0) {
      in.malformed(record + " has shape " + std::to_string(rows) + " x " + std::to_string(cols));
    }
    first.push_back(in.read_floats(rows, cols, record));
  }
  std::vector<Matrix> second;
  second.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    second.push_back(in.read_floats(first[i].rows(), first[i].cols(), "second moment " + std::to_string(i)));
  }

  step_count_ = step_count;
  first_moments_.swap(first);
  second_moments_.swap(second);
  state_loaded_ = true;
}

}  // namespace varnik::core
