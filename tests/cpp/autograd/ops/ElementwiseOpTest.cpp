// The contract every element-wise op keeps, run over each rule in Activations:
// a new activation joins these tests by joining that list.

#include "autograd/ops/Activations.h"

#include "EngineThreadsSupport.h"
#include "TestSupport.h"
#include "autograd/ActiveTapeScope.h"
#include "layers/ElementwiseLayer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <tuple>

using namespace varnik::autograd;
using namespace varnik::testing;
using varnik::layers::ElementwiseLayer;

namespace {

// A rule as its layer builds it by default.
template <class Rule>
Rule default_rule() {
  // The test depends on the template parameter, so the branch not taken is never instantiated. A
  // rule without kArgument still compiles, and one with it needs no default constructor.
  if constexpr (requires { Rule::kArgument; }) {
    return Rule(Rule::kArgument.default_value);
  } else {
    return Rule{};
  }
}

// Gives each rule its own fixture type. The op is built on pointers to the test's tensors, so
// those must outlive it.
template <class Rule>
class ElementwiseContract : public ::testing::Test {
 protected:
  using OpT = ops::ElementwiseOp<Rule>;
  OpT make(Tensor* input, Tensor* out) { return OpT(input, out, default_rule<Rule>()); }
};

// Left undefined on purpose of the match below: a list that is not a std::tuple fails to compile
// instead of giving an empty suite.
template <class Tuple>
struct AsTypes;
// Unpacks the tuple's element types into the type list that googletest's typed suites require, so
// the rules are listed in one place.
template <class... Rules>
struct AsTypes<std::tuple<Rules...>> {
  using type = ::testing::Types<Rules...>;
};
using Rules = AsTypes<ops::Activations>::type;

class RuleNames {
 public:
  // Googletest calls this with the type's index, which is ignored, so a failing test is reported
  // under the rule's kOp instead of a number.
  template <class Rule>
  static std::string GetName(int) {
    return Rule::kOp;
  }
};
TYPED_TEST_SUITE(ElementwiseContract, Rules, RuleNames);

}  // namespace

TYPED_TEST(ElementwiseContract, OutputTakesTheInputShapeAndKeepsItsGradientOnlyWhenTheShapeHolds) {
  Tensor x(matrix_of(1, 2, {1, -1}), true);
  Tensor out(Matrix::zeros(1, 2), true);
  out.grad = matrix_of(1, 2, {3, 4});
  auto op = this->make(&x, &out);
  op.forward();
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{3, 4})) << "same shape keeps the gradient";
  // Changing from 1 x 2 to 3 x 1 makes the old output gradient meaningless, so forward must
  // replace it with zeros instead of keeping 3, 4.
  x.data = matrix_of(3, 1, {0.5f, -2, 3});
  op.forward();
  ASSERT_TRUE(out.data.has_shape(3, 1));
  ASSERT_TRUE(out.grad.has_shape(3, 1));
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{0, 0, 0}));
  // The rule applied to one float at a time serves as the reference for the op's own loop.
  const auto rule = default_rule<TypeParam>();
  for (int64_t k = 0; k < 3; ++k) EXPECT_EQ(out.data.data()[k], rule.value(x.data.data()[k])) << k;
}

TYPED_TEST(ElementwiseContract, InputWithoutGradientIsNotTouched) {
  Tensor x(matrix_of(1, 2, {1, -2}), false);
  Tensor out(Matrix(), true);
  auto op = this->make(&x, &out);
  op.forward();
  out.grad = matrix_of(1, 2, {1, 1});
  op.backward();
  // An empty gradient proves that backward neither allocated nor wrote one, although the output's
  // gradient was set.
  EXPECT_EQ(x.grad.size(), 0);
}

TYPED_TEST(ElementwiseContract, BackwardAddsToTheInputGradient) {
  Tensor x(matrix_of(2, 3, {-1.5f, -0.4f, 0.3f, 0.8f, 1.2f, 2.5f}), true);
  // Starting from values other than zero tells adding apart from overwriting.
  x.grad = matrix_of(2, 3, {10, 20, 30, 40, 50, 60});
  Tensor out(Matrix(), true);
  auto op = this->make(&x, &out);
  op.forward();
  out.grad = matrix_of(2, 3, {1, -2, 0.5f, 3, -1, 2});
  op.backward();
  const std::vector<float> once = values_of(x.grad);
  op.backward();
  const auto rule = default_rule<TypeParam>();
  for (int64_t k = 0; k < 6; ++k) {
    // The rule receives the input, the output already computed from it and the incoming gradient,
    // so it can use whichever of x and y its derivative needs.
    const float step = rule.gradient(x.data.data()[k], out.data.data()[k], out.grad.data()[k]);
    EXPECT_EQ(once[k], 10.0f * static_cast<float>(k + 1) + step) << k;
    // Compared with the first result plus one more step, not with the start plus twice the step,
    // because the additions round in that order.
    EXPECT_EQ(x.grad.data()[k], once[k] + step) << k;
  }
}

TYPED_TEST(ElementwiseContract, GradientMatchesCentralDifference) {
  // Entries kept away from 0, where a rectifier's difference quotient is not its derivative.
  Tensor x(matrix_of(2, 3, {-1.7f, -0.9f, -0.3f, 0.4f, 1.1f, 1.9f}), true);
  Tensor out(Matrix(), true);
  auto op = this->make(&x, &out);
  op.forward();
  const Matrix seed = random_matrix(2, 3, 7);
  out.grad = seed;
  op.backward();
  // The analytic gradient is already in x.grad; the lambda only recomputes the output for changed
  // inputs, and the seed weights the output entries.
  expect_gradient_matches(x.data, x.grad, {0, 1, 2, 3, 4, 5}, out, seed, [&] { op.forward(); }, 1e-2f);
}

TYPED_TEST(ElementwiseContract, BackwardRefusesShapesChangedAfterForward) {
  Tensor x(matrix_of(1, 2, {1, 2}), true);
  Tensor out(Matrix(), true);
  auto op = this->make(&x, &out);
  op.forward();
  out.grad = Matrix::zeros(5, 5);
  EXPECT_THROW(op.backward(), std::invalid_argument);
  out.grad = Matrix::zeros(1, 2);
  // Has the same two elements as before but as a column, so a check of the element count alone
  // would let it through.
  out.data = Matrix::zeros(2, 1);
  EXPECT_THROW(op.backward(), std::invalid_argument);
  // Brings the output back to 1 x 2, leaving the emptied input gradient below as the only
  // mismatch.
  op.forward();
  x.grad = Matrix();
  EXPECT_THROW(op.backward(), std::invalid_argument);
  EXPECT_EQ(values_of(out.grad), (std::vector<float>{0, 0})) << "a refused backward writes nothing";
}

// The layer records one op; replaying the tape on new values gives what a fresh
// trace on those values gives, forward and backward, bit for bit.
TYPED_TEST(ElementwiseContract, LayerReplayEqualsATraceOnTheSameValues) {
  ElementwiseLayer<TypeParam> layer(default_rule<TypeParam>());
  EXPECT_TRUE(layer.parameters().empty());
  EXPECT_TRUE(layer.named_parameters().empty());
  const Matrix first = random_matrix(3, 4, 31, -3.0f, 3.0f);
  const Matrix second = random_matrix(3, 4, 32, -3.0f, 3.0f);
  const Matrix seed = random_matrix(3, 4, 33);
  // Records on the given tape and runs backward at once. The returned pointers refer to tensors
  // pushed on that tape, so they are used only while it lives. The scope ends on return, before
  // another tape becomes active.
  const auto trace = [&](const Matrix& values, Tape& tape) {
    ActiveTapeScope scope(tape);
    Tensor* x = tape.push_tensor(values, true);
    Tensor* out = layer.forward(x);
    out->grad = seed;
    tape.backward();
    return std::pair{x, out};
  };
  Tape replayed;
  const auto [x, out] = trace(first, replayed);
  EXPECT_EQ(replayed.op_count(), 1u);
  x->data = second;
  // Clears what the first backward accumulated; otherwise the replayed gradient would be the sum
  // of two passes and differ from the fresh trace.
  replayed.zero_grad();
  replayed.replay_forward();
  // The seed is set again after clearing and replaying, and before backward, which starts from it.
  out->grad = seed;
  replayed.backward();
  Tape fresh;
  const auto [x2, out2] = trace(second, fresh);
  EXPECT_EQ(values_of(out->data), values_of(out2->data));
  EXPECT_EQ(values_of(x->grad), values_of(x2->grad));

  Tape inference(false);
  ActiveTapeScope scope(inference);
  // The input asks for a gradient, so the missing one on the result comes from the tape and not
  // from the input.
  Tensor* result = layer.forward(inference.push_tensor(second, true));
  EXPECT_FALSE(result->requires_grad) << "a tape that does not record gives outputs without gradient";
  EXPECT_EQ(inference.op_count(), 0u);
  EXPECT_EQ(values_of(result->data), values_of(out2->data));
}

// Inputs long enough to be cut into blocks on the engine threads, one not a
// multiple of the block alignment, and one just too short to be cut: every
// element gets the rule's own value and gradient at every thread count.
TYPED_TEST(ElementwiseContract, EveryCutGivesTheRuleOfEachElement) {
  const auto rule = default_rule<TypeParam>();
  const int64_t min_block = TypeParam::kMinBlock;
  // With a minimum block of 64, for instance, these would be 127, 145 and 323 elements: one short
  // of two full blocks, then two lengths that leave a remainder.
  for (const int64_t count : {2 * min_block - 1, 2 * min_block + 17, 5 * min_block + 3}) {
    Tensor x(random_matrix(1, count, 41, -4.0f, 4.0f), true);
    // Puts an exact zero in the first element and a NaN in the last, so both ends of the cut range
    // carry a special value.
    x.data.data()[0] = 0.0f;
    x.data.data()[count - 1] = std::nanf("");
    const Matrix seed = random_matrix(1, count, 42);
    for (const int threads : {1, 2, 3}) {
      Tensor out(Matrix(), true);
      // The input is shared by all thread counts, so its gradient restarts at zero for each one.
      x.grad = Matrix::zeros(1, count);
      auto op = this->make(&x, &out);
      with_engine_threads(threads, [&] {
        op.forward();
        out.grad = seed;
        op.backward();
      });
      for (int64_t k = 0; k < count; ++k) {
        const float xk = x.data.data()[k];
        const float y = rule.value(xk);
        // Adding to 0.0f turns a gradient of -0 into +0, as accumulating onto a zeroed gradient
        // does. The bitwise comparison below would otherwise tell them apart.
        const float g = 0.0f + rule.gradient(xk, y, seed.data()[k]);
        // A NaN stays a NaN; its sign and payload are the processor's choice.
        const auto same = [](float a, float b) {
          // Outside NaN the bits must agree, so +0 and -0 count as different and a NaN where a
          // number is expected fails.
          return std::isnan(b) ? std::isnan(a) : std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
        };
        ASSERT_TRUE(same(out.data.data()[k], y)) << count << " elements, " << threads << " threads, element " << k;
        ASSERT_TRUE(same(x.grad.data()[k], g)) << count << " elements, " << threads << " threads, element " << k;
      }
    }
  }
}
