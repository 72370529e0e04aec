// Each activation's own formula and derivative, at the points where they are
// easy to get wrong; the shared op contract is in ElementwiseOpTest.cpp.

#include "autograd/ops/Activations.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace varnik::autograd;
using namespace varnik::testing;

TEST(ReLUOp, ForwardAndBackwardByHand) {
  Tensor x(matrix_of(1, 3, {-1, 0, 2}), true);
  Tensor out(Matrix(), true);
  ops::ReLUOp op(&x, &out);
  op.forward();
  EXPECT_EQ(values_of(out.data), (std::vector<float>{0, 0, 2}));
  out.grad = matrix_of(1, 3, {5, 6, 7});
  op.backward();
  // The derivative at exactly 0 is 0: the rule reads the input, not the output.
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0, 0, 7}));
}

// Comparisons with NaN are false, so a rule written as x > 0 ? x : 0 would turn NaN into 0.
// Forward must let it through, while backward must block its gradient.
TEST(ReLUOp, NaNInputPropagatesForwardAndPassesNoGradient) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor x(matrix_of(1, 2, {nan, 3}), true);
  Tensor out(Matrix(), true);
  ops::ReLUOp op(&x, &out);
  op.forward();
  EXPECT_TRUE(std::isnan(out.data(0, 0)));
  out.grad = matrix_of(1, 2, {1, 1});
  op.backward();
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0, 1}));
}

TEST(LeakyReLUOp, ForwardAndBackwardByHand) {
  Tensor x(matrix_of(1, 3, {-2, 0, 3}), true);
  Tensor out(Matrix(), true);
  ops::LeakyReLUOp op(&x, &out, 0.1f);
  op.forward();
  // The negative entry is the same float product the rule forms, so exact comparison is possible.
  EXPECT_EQ(values_of(out.data), (std::vector<float>{-2 * 0.1f, 0, 3}));
  out.grad = matrix_of(1, 3, {1, 1, 1});
  op.backward();
  // The derivative at exactly 0 is alpha.
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0.1f, 0.1f, 1}));
}

TEST(LeakyReLUOp, NonFiniteSlopeIsRefused) {
  EXPECT_THROW(ops::LeakyReLURule{std::numeric_limits<float>::infinity()}, std::invalid_argument);
  EXPECT_THROW(ops::LeakyReLURule{std::numeric_limits<float>::quiet_NaN()}, std::invalid_argument);
  // The sum is alpha * x + (1 - alpha) * max(x, 0) with alpha -3 and x 2: -6 + 8 = 2, so a
  // positive input comes back unchanged even under a negative slope.
  EXPECT_EQ(ops::LeakyReLURule(-3.0f).value(2.0f), -6.0f + 8.0f) << "any finite slope is kept";
}

// The smooth activations against their formulas in double precision, including
// saturation far out, where a naive formula overflows.
TEST(SmoothActivations, MatchTheirFormulasAndSaturateWithoutOverflow) {
  const ops::SigmoidRule sigmoid;
  const ops::TanhRule tanh_rule;
  const ops::GELURule gelu("none");
  const ops::GELURule gelu_tanh("tanh");
  const double root_half = std::sqrt(0.5);
  for (float x : {-200.0f, -90.0f, -3.0f, -0.5f, 0.0f, 0.25f, 1.0f, 4.0f, 90.0f, 200.0f}) {
    // At x = -200 this needs exp(200), about 7e86, which fits a double but not a float, so the
    // reference stays finite where the same formula in single precision would overflow.
    const double s = 1.0 / (1.0 + std::exp(-double{x}));
    const double t = std::tanh(double{x});
    EXPECT_NEAR(sigmoid.value(x), s, 1e-7) << x;
    // The arguments are input, output and incoming gradient; the incoming 2 must scale the
    // derivative, hence the factor 2.0 in the expectation.
    EXPECT_NEAR(sigmoid.gradient(x, sigmoid.value(x), 2.0f), 2.0 * s * (1.0 - s), 1e-6) << x;
    EXPECT_NEAR(tanh_rule.value(x), t, 1e-6) << x;
    EXPECT_NEAR(tanh_rule.gradient(x, tanh_rule.value(x), 2.0f), 2.0 * (1.0 - t * t), 1e-5) << x;
    const double cdf = 0.5 * (1.0 + std::erf(double{x} * root_half));
    const double pdf = std::exp(-0.5 * double{x} * double{x}) / std::sqrt(2.0 * M_PI);
    // The output grows like x, and so does its rounding error: the tolerance is 1e-6 at 0 but
    // about 2e-4 at 200.
    EXPECT_NEAR(gelu.value(x), double{x} * cdf, 1e-6 * (1.0 + std::abs(x))) << x;
    // The output is passed as 0, so this gradient has to come from x alone. The expected value is
    // the product rule applied to x * cdf(x).
    EXPECT_NEAR(gelu.gradient(x, 0.0f, 1.0f), cdf + double{x} * pdf, 1e-6) << x;
    // The tanh form only approximates the erf form, so it is not held to the formula above; what
    // is ruled out is a NaN, as inf * 0 or inf - inf would give.
    EXPECT_FALSE(std::isnan(gelu_tanh.value(x)) || std::isnan(gelu_tanh.gradient(x, 0.0f, 1.0f))) << x;
  }
  // At 0 the cdf is 0.5, so the value is 0 * 0.5 and the slope 0.5 + 0, both exact in float.
  EXPECT_EQ(gelu.value(0.0f), 0.0f);
  EXPECT_EQ(gelu.gradient(0.0f, 0.0f, 1.0f), 0.5f);
  EXPECT_EQ(gelu_tanh.gradient(0.0f, 0.0f, 1.0f), 0.5f);
}

TEST(GELUOp, UnknownApproximationIsRefusedNamingTheArgument) {
  try {
    // The match is case-sensitive: "tanh" is accepted, "Tanh" is not.
    ops::GELURule rule("Tanh");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GELULayer: approximate must be \"none\" or \"tanh\", got \"Tanh\"");
  }
}

TEST(VectorMath, ExpErfAndTanhStayCloseToTheLibraryOnADenseGrid) {
  double exp_error = 0.0, erf_error = 0.0, tanh_error = 0.0;
  // An integer counter keeps the grid points from gathering rounding error, as repeatedly adding
  // 1e-3 would.
  for (int i = -80000; i <= 80000; ++i) {
    const float x = static_cast<float>(i) * 1e-3f;  // -80 ... 80
    // Relative error, because exp runs from about 1e-35 to 1e34 over this range. erf and tanh stay
    // within -1 to 1, so theirs is absolute, on the narrower range -10 to 10.
    exp_error = std::max(exp_error, std::abs(ops::vector_exp(x) / std::exp(double{x}) - 1.0));
    erf_error = std::max(erf_error, std::abs(ops::vector_erf(x / 8.0f) - std::erf(double{x / 8.0f})));
    tanh_error = std::max(tanh_error, std::abs(ops::vector_tanh(x / 8.0f) - std::tanh(double{x / 8.0f})));
  }
  EXPECT_LT(exp_error, 5e-7);
  EXPECT_LT(erf_error, 3e-7);
  EXPECT_LT(tanh_error, 2e-7);
  EXPECT_EQ(ops::vector_erf(0.0f), 0.0f);
  EXPECT_EQ(ops::vector_tanh(0.0f), 0.0f);
  EXPECT_EQ(ops::vector_exp(0.0f), 1.0f);
  // exp(-1000) and exp(1000) lie outside float's range, so the result has to stop at a positive
  // and a finite value instead of reaching 0 or infinity.
  EXPECT_GT(ops::vector_exp(-1000.0f), 0.0f);
  EXPECT_TRUE(std::isfinite(ops::vector_exp(1000.0f)));
  // Limiting the input with min and max can swallow a NaN, depending on operand order, so its
  // survival is checked.
  EXPECT_TRUE(std::isnan(ops::vector_erf(std::numeric_limits<float>::quiet_NaN())));
}

TEST(GELUOp, VectorLoopsGiveTheScalarRuleBitForBit) {
  // The op's loops are vectorized; an element must not depend on its lane or on
  // the loop's scalar tail, so every element equals the rule called alone.
  std::vector<float> x(1003), y(x.size()), dy(x.size(), 0.75f);
  // Inputs run from -6.5 to about 6.53. The length is odd, so lanes of 2, 4, 8 or 16 leave a
  // remainder for the scalar tail.
  for (size_t i = 0; i < x.size(); ++i) x[i] = (static_cast<float>(i) - 500.0f) * 0.013f;
  for (const char* form : {"none", "tanh"}) {
    const ops::GELURule rule(form);
    std::vector<float> dx(x.size(), 0.0f);
    ops::map_values(rule, x.data(), y.data(), static_cast<int64_t>(x.size()));
    // Needs the y that map_values just filled, and adds into dx, which is why dx starts at zero on
    // each pass.
    ops::add_gradients(rule, x.data(), y.data(), dy.data(), dx.data(), static_cast<int64_t>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(y[i], rule.value(x[i])) << form << " " << x[i];
      ASSERT_EQ(dx[i], rule.gradient(x[i], y[i], 0.75f)) << form << " " << x[i];
    }
  }
}
