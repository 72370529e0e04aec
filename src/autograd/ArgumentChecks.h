#pragma once
// Range checks for constructor arguments, shared by every class that takes sizes,
// rates or probabilities from Python.
//
// Each throws std::invalid_argument "<who>: <name> must be <range>, got <value>"
// for a value that can only be a mistake; a NaN fails every floating-point range.

#include <cstdint>

namespace varnik::autograd {

void require_at_least(const char* who, const char* name, int64_t value, int64_t minimum);

// value in [low, high].
void require_in_range(const char* who, const char* name, float value, float low, float high);

// A finite value >= 0 (rates and penalty strengths: 0 switches the effect off).
void require_non_negative(const char* who, const char* name, float value);

// Any finite value.
void require_finite(const char* who, const char* name, float value);

// A finite value > 0 (sizes such as a norm bound, where 0 would erase the effect).
void require_positive(const char* who, const char* name, float value);

// value in [low, high): decay factors such as Adam's betas, for which 1 divides by 0.
void require_in_half_open(const char* who, const char* name, float value, float low, float high);

}  // namespace varnik::autograd
