#pragma once
// ExactFloat: single-precision arithmetic, bit for bit, carried out in double
// precision so that no operand or result is ever subnormal in hardware.
//
// A value is a float held exactly in a double. Every operation rounds its result
// to the nearest float (ties to even), subnormal range included, and keeps it as a
// double again:
//   a + b, a - b, a * b, a / b, sqrt(a)   round(op(a, b)) with op in double
//   fma(a, b, c)                           a*b + c rounded once
// which gives the float operation's result for every input, overflow to infinity
// and infinities included (and a NaN where it gives a NaN; which of two NaN
// operands passes its payload on may differ). The point is speed on processors
// that take a slow microcode path for each subnormal float operand or result:
// the doubles here are at least 2^-298 in magnitude (products of two floats) and
// so always normal, and floats are only converted in hardware when they are
// normal; subnormal floats are read and written through their bits.
//
// Why double rounding is harmless: a double keeps 53 bits, at least 2 * 24 + 2, so
// rounding the double result of +, -, *, / or sqrt of floats to a float gives the
// directly rounded result (products of floats are even exact in double). The
// subnormal float grid is coarser still. For fma the double sum is first rounded
// to odd (from its exact error), which makes the second rounding correct.
//
// Plain value type; everything is inline because it runs per element in hot loops.

#include <bit>
#include <cmath>
#include <cstdint>

namespace varnik::core {

class ExactFloat {
 public:
  explicit ExactFloat(float x) : value_(widen(x)) {}

  // The value itself, exactly (never subnormal as a double).
  double value() const { return value_; }

  float to_float() const {
    const double magnitude = std::fabs(value_);
    if (!(magnitude < kSmallestNormal)) return static_cast<float>(value_);  // also infinities and NaN
    // Subnormal or zero: the value is a whole number of 2^-149, the float's bits.
    const auto units = static_cast<uint32_t>(magnitude * 0x1p149);
    return std::bit_cast<float>(units | (std::signbit(value_) ? kSignBit : 0u));
  }

  friend ExactFloat operator+(ExactFloat a, ExactFloat b) { return rounded(a.value_ + b.value_); }
  friend ExactFloat operator-(ExactFloat a, ExactFloat b) { return rounded(a.value_ - b.value_); }
  friend ExactFloat operator*(ExactFloat a, ExactFloat b) { return rounded(a.value_ * b.value_); }
  friend ExactFloat operator/(ExactFloat a, ExactFloat b) { return rounded(a.value_ / b.value_); }
  friend ExactFloat sqrt(ExactFloat a) { return rounded(std::sqrt(a.value_)); }

  friend ExactFloat fma(ExactFloat a, ExactFloat b, ExactFloat c) {
    const double product = a.value_ * b.value_;
    const double sum = product + c.value_;
    if (!std::isfinite(sum)) return rounded(sum);
    // The exact rounding error of the sum (two-sum; the product itself is exact).
    const double c_part = sum - product;
    const double error = (product - (sum - c_part)) + (c.value_ - c_part);
    // Round to odd: an inexact sum with an even last bit moves one unit towards the
    // exact value. The sum is never 0 when the error is not (no double underflows here).
    auto bits = std::bit_cast<uint64_t>(sum);
    if (error != 0.0 && (bits & 1u) == 0) bits += (error > 0.0) == (sum > 0.0) ? uint64_t{1} : ~uint64_t{0};
    return rounded(std::bit_cast<double>(bits));
  }

 private:
  static constexpr double kSmallestNormal = 0x1p-126;
  static constexpr uint32_t kSignBit = 0x80000000u;

  struct Raw {};
  ExactFloat(double value, Raw) : value_(value) {}

  static double widen(float x) {
    const auto bits = std::bit_cast<uint32_t>(x);
    if ((bits & 0x7f800000u) != 0) return static_cast<double>(x);
    const double magnitude = static_cast<double>(bits & 0x7fffffu) * 0x1p-149;
    return (bits & kSignBit) != 0 ? -magnitude : magnitude;
  }

  // Nearest float to x (ties to even), as a double.
  static ExactFloat rounded(double x) {
    const double magnitude = std::fabs(x);
    if (!(magnitude < kSmallestNormal)) return ExactFloat(static_cast<double>(static_cast<float>(x)), Raw{});
    // Below 2^-126 floats are the multiples of 2^-149. Adding 1.5 * 2^-97, whose
    // doubles in reach are exactly those multiples, rounds to the nearest one with
    // ties to even; subtracting it again is exact. The sign is put back after,
    // so that a negative value rounding to zero gives -0 as the float would.
    constexpr double kShift = 0x1.8p-97;
    return ExactFloat(std::copysign((magnitude + kShift) - kShift, x), Raw{});
  }

  double value_;
};

}  // namespace varnik::core
