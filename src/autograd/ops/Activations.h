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
// Sigmoid and Tanh call the library's scalar exp and tanh element by element.
// GELU, the transformer's activation, uses the plain-arithmetic functions of
// VectorMath.h so that its loops vectorize; its results are the same in every build.

#include "autograd/ArgumentChecks.h"
#include "autograd/ops/ElementwiseOp.h"
#include "autograd/ops/VectorMath.h"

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
  static constexpr int64_t kMinBlock = kMinLightBlock;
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
  static constexpr int64_t kMinBlock = kMinLightBlock;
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
  static constexpr int64_t kMinBlock = kMinHeavyBlock;
  static constexpr const char* kLayer = "SigmoidLayer";
  static constexpr const char* kDoc = "\nElementwise logistic sigmoid activation, 1 / (1 + exp(-x)).\n";
  static constexpr const char* kForwardDoc = "\nApply the sigmoid to the incoming activation tensor.\n";
  float value(float x) const { return 1.0f / (1.0f + std::exp(-x)); }
  float gradient(float, float y, float g) const { return g * (y * (1.0f - y)); }
};

// out = tanh(x); the slope 1 - y * y is read from the output.
struct TanhRule {
  static constexpr const char* kOp = "TanhOp";
  static constexpr int64_t kMinBlock = kMinHeavyBlock;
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
  static constexpr int64_t kMinBlock = kMinHeavyBlock;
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
  float value(float x) const { return tanh_form ? tanh_value(x) : exact_value(x); }
  float gradient(float x, float, float g) const { return tanh_form ? tanh_gradient(x, g) : exact_gradient(x, g); }
  // Each form alone, for the op's loops (see map_values below).
  static float exact_value(float x) { return 0.5f * x * (1.0f + vector_erf(x * kHalfRoot)); }
  static float tanh_value(float x) { return 0.5f * x * (1.0f + vector_tanh(inner(x))); }
  static float exact_gradient(float x, float g) {
    const float density = kInverseRootTwoPi * vector_exp(-0.5f * x * x);
    return g * (0.5f * (1.0f + vector_erf(x * kHalfRoot)) + x * density);
  }
  static float tanh_gradient(float x, float g) {
    const float t = vector_tanh(inner(x));
    return g * (0.5f * (1.0f + t) + 0.5f * x * (1.0f - t * t) * kRootTwoOverPi * (1.0f + 3.0f * kCubic * x * x));
  }
  static float inner(float x) { return kRootTwoOverPi * (x + kCubic * x * x * x); }

  static constexpr float kHalfRoot = 0.70710678118654752f;           // 1 / sqrt(2)
  static constexpr float kRootTwoOverPi = 0.79788456080286536f;      // sqrt(2 / pi)
  static constexpr float kInverseRootTwoPi = 0.39894228040143268f;   // 1 / sqrt(2 pi)
  static constexpr float kCubic = 0.044715f;
  bool tanh_form;
};

// GELU's loops, one per form: the form's test inside the loop would keep the
// compiler from vectorizing it.
template <>
OSTREL_TEMPLATE_CLONES inline void map_values<GELURule>(GELURule rule, const float* __restrict x, float* __restrict y,
                                                         int64_t count) {
  if (rule.tanh_form) {
    for (int64_t k = 0; k < count; ++k) y[k] = GELURule::tanh_value(x[k]);
  } else {
    for (int64_t k = 0; k < count; ++k) y[k] = GELURule::exact_value(x[k]);
  }
}

template <>
OSTREL_TEMPLATE_CLONES inline void add_gradients<GELURule>(GELURule rule, const float* __restrict x, const float*,
                                                            const float* __restrict dy, float* __restrict dx,
                                                            int64_t count) {
  if (rule.tanh_form) {
    for (int64_t k = 0; k < count; ++k) dx[k] += GELURule::tanh_gradient(x[k], dy[k]);
  } else {
    for (int64_t k = 0; k < count; ++k) dx[k] += GELURule::exact_gradient(x[k], dy[k]);
  }
}

// Every element-wise activation: the Python module binds each as a layer and
// the C++ contract tests run over each.
using Activations = std::tuple<ReLURule, LeakyReLURule, SigmoidRule, TanhRule, GELURule>;

using ReLUOp = ElementwiseOp<ReLURule>;
using LeakyReLUOp = ElementwiseOp<LeakyReLURule>;
using SigmoidOp = ElementwiseOp<SigmoidRule>;
using TanhOp = ElementwiseOp<TanhRule>;
using GELUOp = ElementwiseOp<GELURule>;

}  // namespace varnik::autograd::ops
