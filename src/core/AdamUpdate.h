#pragma once
// The Adam update of one element, written once for any number type with float
// semantics: float itself, and ExactFloat, which gives the same bits without the
// processor's slow path for subnormal operands (AdamRouting decides which runs).
//
// With g the gradient, w the value, m and v the moments:
//   m = g + beta1 * (m - g)                      (fused)
//   v = g*g + beta2 * (v - g*g)                  (fused, g*g rounded first)
//   w = w - (m * lr) / ((sqrt(v * c2inv) + eps) * c1)
// in exactly this order and grouping; c1 and c2inv are the step's bias terms.

#include <cmath>

namespace varnik::core {

template <typename Number>
struct AdamTerms {
  Number beta1;
  Number beta2;
  Number learning_rate;
  Number epsilon;
  Number c1;
  Number c2inv;
};

template <typename Number>
inline void adam_moments(Number& m, Number& v, Number g, const AdamTerms<Number>& t) {
  using std::fma;
  m = fma(t.beta1, m - g, g);
  const Number gg = g * g;
  v = fma(t.beta2, v - gg, gg);
}

// The numerator of the value's step, m * lr: when it is 0 the step is 0.
template <typename Number>
inline Number adam_step_numerator(Number m, const AdamTerms<Number>& t) {
  return m * t.learning_rate;
}

template <typename Number>
inline Number adam_value(Number w, Number numerator, Number v, const AdamTerms<Number>& t) {
  using std::sqrt;
  return w - numerator / ((sqrt(v * t.c2inv) + t.epsilon) * t.c1);
}

template <typename Number>
inline void adam_update(Number& w, Number& m, Number& v, Number g, const AdamTerms<Number>& t) {
  adam_moments(m, v, g, t);
  w = adam_value(w, adam_step_numerator(m, t), v, t);
}

}  // namespace varnik::core
