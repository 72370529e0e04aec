#include "core/ExactFloat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using varnik::core::ExactFloat;

namespace {

float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }

// Same bits, or both NaN (which NaN payload survives is not part of the contract).
::testing::AssertionResult same_float(float expected, float actual) {
  if (bits_of(expected) == bits_of(actual) || (std::isnan(expected) && std::isnan(actual))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected " << std::hexfloat << expected << " got " << actual;
}

// The references below are the hardware's own float arithmetic, which only means
// something while subnormals are kept (no flush to zero in this process).
TEST(ExactFloat, ReferenceArithmeticKeepsSubnormals) {
  volatile float smallest_normal = std::numeric_limits<float>::min();
  volatile float half = 0.5f;
  EXPECT_EQ(bits_of(smallest_normal * half), 0x00400000u);
}

TEST(ExactFloat, EverySubnormalAndZeroRoundTripsWithItsExactValue) {
  for (uint32_t units = 0; units < (1u << 23); ++units) {
    for (uint32_t sign : {0u, 0x80000000u}) {
      const ExactFloat x(from_bits(sign | units));
      const double expected = std::ldexp(static_cast<double>(units), -149);
      ASSERT_EQ(x.value(), sign != 0 ? -expected : expected) << units;
      ASSERT_EQ(bits_of(x.to_float()), sign | units) << units;
    }
  }
}

TEST(ExactFloat, NormalAndNonFiniteFloatsRoundTrip) {
  std::mt19937 rng(3);
  std::vector<uint32_t> patterns{0x00800000u, 0x00800001u, 0x3f800000u, 0x7f7fffffu, 0x7f800000u, 0x7fc00000u};
  for (int i = 0; i < 100000; ++i) patterns.push_back(0x00800000u + rng() % (0x7f800000u - 0x00800000u));
  for (uint32_t magnitude : patterns) {
    for (uint32_t sign : {0u, 0x80000000u}) {
      const float x = from_bits(sign | magnitude);
      ASSERT_TRUE(same_float(x, ExactFloat(x).to_float())) << std::hex << (sign | magnitude);
      if (std::isfinite(x)) {
        ASSERT_EQ(ExactFloat(x).value(), static_cast<double>(x));
      }
    }
  }
}

// A float with the given power of two, a random sign and a random significand;
// one in four has only a few significant bits, so that exact ties turn up.
float random_float(std::mt19937& rng, int exponent) {
  const int biased = std::clamp(exponent + 127, 0, 254);
  uint32_t mantissa = rng() & 0x7fffffu;
  if (rng() % 4 == 0) mantissa &= 0x7c0000u;
  return from_bits((rng() & 0x80000000u) | (static_cast<uint32_t>(biased) << 23) | mantissa);
}

struct OperationCase {
  std::string name;
  std::function<float(float, float, float)> hardware;
  std::function<ExactFloat(ExactFloat, ExactFloat, ExactFloat)> exact;
  // Operands drawn around the subnormal range so that inputs, results or both
  // fall into it, across the rounding boundaries.
  std::function<std::array<float, 3>(std::mt19937&)> operands;

  friend void PrintTo(const OperationCase& op, std::ostream* out) { *out << op.name; }
};

class ExactFloatOperation : public ::testing::TestWithParam<OperationCase> {};

TEST_P(ExactFloatOperation, MatchesHardwareFloatArithmetic) {
  const OperationCase& op = GetParam();
  std::mt19937 rng(17);
  int64_t touching_subnormals = 0;
  for (int i = 0; i < 400000; ++i) {
    const auto [a, b, c] = op.operands(rng);
    const float expected = op.hardware(a, b, c);
    const float actual = op.exact(ExactFloat(a), ExactFloat(b), ExactFloat(c)).to_float();
    ASSERT_TRUE(same_float(expected, actual))
        << op.name << " of " << std::hexfloat << a << ", " << b << ", " << c;
    touching_subnormals += std::fpclassify(a) == FP_SUBNORMAL || std::fpclassify(b) == FP_SUBNORMAL ||
                           std::fpclassify(c) == FP_SUBNORMAL || std::fpclassify(expected) == FP_SUBNORMAL;
  }
  EXPECT_GT(touching_subnormals, 100000) << "operands or results should be subnormal often";
}

std::uniform_int_distribution<int> exponents(int low, int high) { return std::uniform_int_distribution<int>(low, high); }

std::array<float, 3> tiny_pair(std::mt19937& rng) {
  auto e = exponents(-150, -115);
  return {random_float(rng, e(rng)), random_float(rng, e(rng)), 0.0f};
}

// a and b with exponents summing (or differing, for a quotient) to about -140.
std::array<float, 3> product_pair(std::mt19937& rng, int sign) {
  const int ea = exponents(-100, 60)(rng);
  const int target = exponents(-155, -115)(rng);
  return {random_float(rng, ea), random_float(rng, sign * (target - ea)), 0.0f};
}

// a*b close to -c, so that the fused sum cancels into (or near) the subnormal range.
std::array<float, 3> cancelling_triple(std::mt19937& rng) {
  const int ec = exponents(-140, -90)(rng);
  const float a = random_float(rng, exponents(-20, 20)(rng));
  const float c = random_float(rng, ec);
  const float b = -c / a;
  return {a, std::nextafter(b, (rng() & 1) ? INFINITY : -INFINITY), c};
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ExactFloatOperation,
    ::testing::Values(
        OperationCase{"add", [](float a, float b, float) { return a + b; },
                      [](ExactFloat a, ExactFloat b, ExactFloat) { return a + b; }, tiny_pair},
        OperationCase{"subtract", [](float a, float b, float) { return a - b; },
                      [](ExactFloat a, ExactFloat b, ExactFloat) { return a - b; }, tiny_pair},
        OperationCase{"multiply", [](float a, float b, float) { return a * b; },
                      [](ExactFloat a, ExactFloat b, ExactFloat) { return a * b; },
                      [](std::mt19937& rng) { return product_pair(rng, 1); }},
        OperationCase{"divide", [](float a, float b, float) { return a / b; },
                      [](ExactFloat a, ExactFloat b, ExactFloat) { return a / b; },
                      [](std::mt19937& rng) { return product_pair(rng, -1); }},
        OperationCase{"sqrt", [](float a, float, float) { return std::sqrt(a); },
                      [](ExactFloat a, ExactFloat, ExactFloat) { return sqrt(a); },
                      [](std::mt19937& rng) -> std::array<float, 3> {
                        const float a = std::fabs(random_float(rng, exponents(-150, -100)(rng)));
                        return {a, 0.0f, 0.0f};
                      }},
        OperationCase{"fma", [](float a, float b, float c) { return std::fmaf(a, b, c); },
                      [](ExactFloat a, ExactFloat b, ExactFloat c) { return fma(a, b, c); },
                      [](std::mt19937& rng) -> std::array<float, 3> {
                        if (rng() % 2 == 0) return cancelling_triple(rng);
                        auto [a, b, unused] = product_pair(rng, 1);
                        return {a, b, random_float(rng, exponents(-150, -110)(rng))};
                      }}),
    [](const ::testing::TestParamInfo<OperationCase>& info) { return info.param.name; });

// Cases where a result is decided by a tie or by a tail too small for a double.
TEST(ExactFloat, RoundsTiesAndNearTiesLikeTheHardware) {
  const float largest_subnormal = from_bits(0x007fffffu);
  struct Case {
    const char* what;
    float a, b, c;
    bool fused;
    uint32_t expected;
  };
  const Case cases[] = {
      // a*b + c lies just below the midpoint between c and the next float, by
      // less than a double can hold: rounding the double sum again would tie
      // upwards to the even neighbour.
      {"fma just below a midpoint", 1.0f + 0x1p-18f, 0x1p-24f * (1.0f - 0x1p-18f), 1.0f + 0x1p-23f, true,
       bits_of(1.0f + 0x1p-23f)},
      {"fma just below a subnormal midpoint", 0x1p-126f * (1.0f + 0x1p-18f), 0x1p-24f * (1.0f - 0x1p-18f),
       largest_subnormal, true, 0x007fffffu},
      {"fma tie at the overflow threshold", std::numeric_limits<float>::max(), 1.0f, 0x1p103f, true, 0x7f800000u},
      {"half the smallest subnormal ties to +0", 0x1p-126f, 0x1p-24f, 0.0f, false, 0x00000000u},
      {"negative half ties to -0", -0x1p-126f, 0x1p-24f, 0.0f, false, 0x80000000u},
      {"1.5 units ties up to 2", 1.5f * 0x1p-125f, 0x1p-24f, 0.0f, false, 0x00000002u},
      {"2.5 units ties down to 2", 1.25f * 0x1p-124f, 0x1p-24f, 0.0f, false, 0x00000002u},
      {"a tie below 2^-126 rounds up to it", 1.0f - 0x1p-24f, 0x1p-126f, 0.0f, false, 0x00800000u},
      {"largest subnormal times 0.9", largest_subnormal, 0.9f, 0.0f, false, bits_of(largest_subnormal * 0.9f)},
  };
  for (const Case& k : cases) {
    const float hardware = k.fused ? std::fmaf(k.a, k.b, k.c) : k.a * k.b;
    const ExactFloat a(k.a), b(k.b), c(k.c);
    const float exact = (k.fused ? fma(a, b, c) : a * b).to_float();
    EXPECT_EQ(bits_of(hardware), k.expected) << k.what;
    EXPECT_EQ(bits_of(exact), k.expected) << k.what;
  }
}

}  // namespace
