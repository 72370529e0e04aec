#pragma once
// The element-wise activations: each is a rule for ElementwiseOp (its formula
// and its derivative) and becomes a layer through ElementwiseLayer. Adding one
// here and to the Activations list below gives the op, the layer, its Python
// class (named kLayer) and its place in the shared C++ contract tests.
//
// Each rule also carries the texts its Python class shows: kDoc (the class) and
// kForwardDoc (forward); the stub test holds them to the stub's reference text.
// A rule that takes a hyper-parameter names it in kArgument (the Python keyword,
// its default and the constructor's docstring) and checks it in its constructor,
// throwing std::invalid_argument "<kLayer>: <name> must be ..., got ...".
//
// The library's scalar exp, tanh and erf are called element by element in every
// build, so results do not depend on the processor.

#include "autograd/ArgumentChecks.h"
#include "autograd/ops/ElementwiseOp.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

namespace varnik::autograd::ops {

// A rule's constructor argument as Python sees it.
template <class T>
struct Argument {
  const char* name;
  T default_value;
  const char* doc;
};

// out = max(x, 0). The derivative at exactly 0 is 0; a NaN input gives a NaN
// output (x != x keeps it visible downstream) and passes no gradient.
struct ReLURule {
  static constexpr const char* kOp = "ReLUOp";
  static constexpr const char* kLayer = "ReLULayer";
  static constexpr const char* kDoc = "\nElementwise rectified linear activation.\n";
  static constexpr const char* kForwardDoc = "\nApply ReLU to the incoming activation tensor.\n";
  float value(float x) const { return (x > 0.0f || x != x) ? x : 0.0f; }
  float gradient(float x, float, float g) const { return x > 0.0f ? g : 0.0f; }
};

// out = x > 0 ? x : alpha * x. The derivative at exactly 0 is alpha; alpha is
// any finite slope.
struct LeakyReLURule {
  static constexpr const char* kOp = "LeakyReLUOp";
  static constexpr const char* kLayer = "LeakyReLULayer";
  static constexpr const char* kDoc = "\nElementwise leaky rectified linear activation.\n";
  static constexpr const char* kForwardDoc = "\nApply leaky ReLU to the incoming activation tensor.\n";
  static constexpr Argument<float> kArgument{"alpha", 0.01f,
                                             "\nConstruct a leaky ReLU layer with the given negative slope.\n\n"
                                             "Args:\n  alpha: Slope applied to negative activations.\n"};
  explicit LeakyReLURule(float slope) : alpha(slope) { require_finite(kLayer, "alpha", slope); }
  float value(float x) const { return x > 0.0f ? x : alpha * x; }
  float gradient(float x, float, float g) const { return x > 0.0f ? g : g * alpha; }
  float alpha;
};

// out = 1 / (1 + exp(-x)); the slope y * (1 - y) is read from the output.
struct SigmoidRule {
  static constexpr const char* kOp = "SigmoidOp";
  static constexpr const char* kLayer = "SigmoidLayer";
  static constexpr const char* kDoc = "\nElementwise logistic sigmoid activation, 1 / (1 + exp(-x)).\n";
  static constexpr const char* kForwardDoc = "\nApply the sigmoid to the incoming activation tensor.\n";
  float value(float x) const { return 1.0f / (1.0f + std::exp(-x)); }
  float gradient(float, float y, float g) const { return g * (y * (1.0f - y)); }
};

// out = tanh(x); the slope 1 - y * y is read from the output.
struct TanhRule {
  static constexpr const char* kOp = "TanhOp";
  static constexpr const char* kLayer = "TanhLayer";
  static constexpr const char* kDoc = "\nElementwise hyperbolic tangent activation.\n";
  static constexpr const char* kForwardDoc = "\nApply tanh to the incoming activation tensor.\n";
  float value(float x) const { return std::tanh(x); }
  float gradient(float, float y, float g) const { return g * (1.0f - y * y); }
};

// Gaussian error linear unit, out = x * P(X <= x) for a standard normal X:
// with approximate "none" 0.5 * x * (1 + erf(x / sqrt(2))), with "tanh"
// 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))).
struct GELURule {
  static constexpr const char* kOp = "GELUOp";
  static constexpr const char* kLayer = "GELULayer";
  static constexpr const char* kDoc = "\nElementwise Gaussian error linear unit activation.\n";
  static constexpr const char* kForwardDoc = "\nApply GELU to the incoming activation tensor.\n";
  static constexpr Argument<const char*> kArgument{
      "approximate", "none",
      "\nCreate a GELU layer.\n\nArgs:\n  approximate: \"none\" for the exact form with erf, \"tanh\" for the tanh\n"
      "    approximation.\n"};
  explicit GELURule(std::string_view approximate) : tanh_form(approximate == "tanh") {
    if (approximate != "none" && approximate != "tanh") {
      throw std::invalid_argument(std::string(kLayer) + ": approximate must be \"none\" or \"tanh\", got \"" +
                                  std::string(approximate) + "\"");
    }
  }
  float value(float x) const { return 0.5f * x * (1.0f + (tanh_form ? std::tanh(inner(x)) : std::erf(x * kHalfRoot))); }
  float gradient(float x, float, float g) const {
    if (tanh_form) {
      const float t = std::tanh(inner(x));
      return g * (0.5f * (1.0f + t) + 0.5f * x * (1.0f - t * t) * kRootTwoOverPi * (1.0f + 3.0f * kCubic * x * x));
    }
    const float density = kInverseRootTwoPi * std::exp(-0.5f * x * x);
    return g * (0.5f * (1.0f + std::erf(x * kHalfRoot)) + x * density);
  }
  float inner(float x) const { return kRootTwoOverPi * (x + kCubic * x * x * x); }

  static constexpr float kHalfRoot = 0.70710678118654752f;           // 1 / sqrt(2)
  static constexpr float kRootTwoOverPi = 0.79788456080286536f;      // sqrt(2 / pi)
  static constexpr float kInverseRootTwoPi = 0.39894228040143268f;   // 1 / sqrt(2 pi)
  static constexpr float kCubic = 0.044715f;
  bool tanh_form;
};

// Every element-wise activation: the Python module binds each as a layer and
// the C++ contract tests run over each.
using Activations = std::tuple<ReLURule, LeakyReLURule, SigmoidRule, TanhRule, GELURule>;

using ReLUOp = ElementwiseOp<ReLURule>;
using LeakyReLUOp = ElementwiseOp<LeakyReLURule>;
using SigmoidOp = ElementwiseOp<SigmoidRule>;
using TanhOp = ElementwiseOp<TanhRule>;
using GELUOp = ElementwiseOp<GELURule>;

}  // namespace varnik::autograd::ops
