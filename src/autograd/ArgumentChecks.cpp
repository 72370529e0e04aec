/*
 * Each check returns silently when the value fits, and otherwise describes the allowed range to
 * refuse, which builds the message and throws.
 */
#include "autograd/ArgumentChecks.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace varnik::autograd {
namespace {

// Values print as Python would show them for a reader: 1.5, -1, nan, inf.
template <typename T>
[[noreturn]] void refuse(const char* who, const char* name, const std::string& range, T value) {
  std::ostringstream message;
  message << who << ": " << name << " must be " << range << ", got " << value;
  throw std::invalid_argument(message.str());
}

// Formats bounds the same way refuse prints the value, so 0.5 appears as 0.5 and not as the
// 0.500000 that std::to_string gives.
std::string text(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

void require_at_least(const char* who, const char* name, int64_t value, int64_t minimum) {
  if (value < minimum) refuse(who, name, "at least " + std::to_string(minimum), value);
}

void require_in_range(const char* who, const char* name, float value, float low, float high) {
  // The condition is negated as a whole because every comparison with NaN is false: written as
  // value < low || value > high, it would let NaN through.
  if (!(value >= low && value <= high)) refuse(who, name, "in [" + text(low) + ", " + text(high) + "]", value);
}

void require_non_negative(const char* who, const char* name, float value) {
  // Infinity satisfies >= 0, so finiteness needs its own test.
  if (!(std::isfinite(value) && value >= 0.0f)) refuse(who, name, "a finite number >= 0", value);
}

void require_finite(const char* who, const char* name, float value) {
  if (!std::isfinite(value)) refuse(who, name, "a finite number", value);
}

void require_positive(const char* who, const char* name, float value) {
  if (!(std::isfinite(value) && value > 0.0f)) refuse(who, name, "a finite number > 0", value);
}

void require_in_half_open(const char* who, const char* name, float value, float low, float high) {
  // With low 0 and high 1, 0 passes while 1 is refused with the range shown as [0, 1).
  if (!(value >= low && value < high)) refuse(who, name, "in [" + text(low) + ", " + text(high) + ")", value);
}

}  // namespace varnik::autograd
