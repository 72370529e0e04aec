#pragma once
// exp, erf and tanh in plain float arithmetic (+, -, *, /, comparisons and bit
// moves), for element-wise loops that the compiler should vectorize:
// the library's scalar calls stop a loop from vectorizing. With contraction off
// every build, vector or scalar, rounds every step alike, so the results are the
// same on every processor.
//
// exp: relative error within a few units in the last place for x in [-87, 88];
// below that it returns about 1e-38 instead of a subnormal or zero, above it
// about 2e38. erf: absolute error under 3e-7 everywhere, erf(0) = 0 exactly.
// tanh: absolute error under 2e-7, tanh(0) = 0 exactly.

#include <bit>
#include <cmath>
#include <cstdint>

namespace varnik::autograd::ops {

// a where `take_a`, else b, chosen by bit masks: a float ?: (or std::min) would
// become a branch, since floating-point operations may trap and so are not
// evaluated on both sides, and a branch stops the loop from vectorizing.
inline float pick(bool take_a, float a, float b) {
  const uint32_t mask = 0u - static_cast<uint32_t>(take_a);
  return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & mask) | (std::bit_cast<uint32_t>(b) & ~mask));
}

inline float vector_exp(float x) {
  x = pick(x < -87.3f, -87.3f, pick(x > 88.3f, 88.3f, x));
  // n = round(x / ln 2) by the 1.5 * 2^23 trick, then x - n ln 2 in two parts
  // (0.693359375 is exact in float) so the reduced r in [-0.35, 0.35] keeps its bits.
  // A NaN takes n = 0, so that converting n to an integer below stays defined;
  // r carries the NaN into the result.
  constexpr float kRound = 12582912.0f;
  const float n = (pick(x == x, x, 0.0f) * 1.44269504088896341f + kRound) - kRound;
  const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float e = p * r * r + r + 1.0f;
  const auto power = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;  // 2^n
  return e * std::bit_cast<float>(power);
}

inline float vector_erf(float x) {
  const float a = std::fabs(x);
  // Near 0 its Taylor series to x^11 (error under 2e-8 for |x| < 0.5), exact at 0.
  const float x2 = x * x;
  float s = -8.5483270e-4f;
  s = s * x2 + 5.2239776e-3f;
  s = s * x2 - 2.6866171e-2f;
  s = s * x2 + 1.1283792e-1f;
  s = s * x2 - 3.7612639e-1f;
  s = s * x2 + 1.1283792f;
  const float near = x * s;
  // Elsewhere 1 - t (a1 + a2 t + ... + a5 t^4) exp(-x^2), t = 1 / (1 + p |x|)
  // (Abramowitz and Stegun 7.1.26, error under 1.5e-7), with the sign of x.
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float q = 1.061405429f;
  q = q * t - 1.453152027f;
  q = q * t + 1.421413741f;
  q = q * t - 0.284496736f;
  q = q * t + 0.254829592f;
  const float far = 1.0f - t * q * vector_exp(-x2);
  return pick(a < 0.5f, near, std::copysign(far, x));
}

inline float vector_tanh(float x) {
  const float e = vector_exp(-2.0f * std::fabs(x));
  const float t = (1.0f - e) / (1.0f + e);
  return std::copysign(t, x);
}

}  // namespace varnik::autograd::ops
