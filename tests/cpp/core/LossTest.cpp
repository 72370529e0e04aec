// Behaviour shared by every loss: binding rules, refusals and the gradient's
// agreement with central differences of the value.
#include "core/Loss.h"
#include "core/MSELoss.h"
#include "core/SoftmaxCrossEntropyLoss.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>

using namespace varnik::core;
using varnik::testing::tensor_of;
using varnik::autograd::Matrix;

namespace {


// Carries a factory instead of a finished loss, so a test starts from an unbound object and no
// binding leaks from one test into another.
struct LossCase {
  const char* name;
  std::function<std::shared_ptr<Loss>()> make;
};

class EveryLoss : public testing::TestWithParam<LossCase> {};

INSTANTIATE_TEST_SUITE_P(Losses, EveryLoss,
                         testing::Values(LossCase{"MSE", [] { return std::make_shared<MSELoss>(); }},
                                         LossCase{"SoftmaxCE",
                                                  [] { return std::make_shared<SoftmaxCrossEntropyLoss>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(EveryLoss, BackwardBeforeAnyForwardThrows) {
  auto loss = GetParam().make();
  EXPECT_THROW(loss->backward(), std::runtime_error);
  EXPECT_THROW(loss->compute(), std::runtime_error);
}

TEST_P(EveryLoss, RefusesMissingTensorsAndMismatchedShapesKeepingThePreviousBinding) {
  auto loss = GetParam().make();
  Tensor p = tensor_of(1, 2, {0.0f, 0.0f});
  Tensor t = tensor_of(1, 2, {1.0f, 0.0f});
  // Kept as the reference: after the refused calls, compute must give this same value from the
  // same two tensors.
  const float bound = loss->forward(&p, &t);

  Tensor wide = tensor_of(1, 3, {1.0f, 0.0f, 0.0f});
  Tensor tall = tensor_of(2, 2, {1.0f, 0.0f, 1.0f, 0.0f});
  Tensor empty(Matrix(0, 0));
  EXPECT_THROW(loss->forward(nullptr, &t), std::invalid_argument);
  EXPECT_THROW(loss->forward(&p, nullptr), std::invalid_argument);
  EXPECT_THROW(loss->forward(&p, &wide), std::invalid_argument);
  EXPECT_THROW(loss->forward(&p, &tall), std::invalid_argument);
  EXPECT_THROW(loss->forward(&p, &empty), std::invalid_argument);

  // The refused calls left p and t bound.
  EXPECT_EQ(loss->compute(), bound);
  loss->backward();
  // With p at zero and t at {1, 0} neither loss has a zero gradient here: squared error gives 2 *
  // (0 - 1) / 1 = -2, softmax cross-entropy gives 0.5 - 1 = -0.5.
  EXPECT_NE(p.grad(0, 0), 0.0f);
}

TEST_P(EveryLoss, ForwardLeavesGradientsAlone) {
  auto loss = GetParam().make();
  Tensor p = tensor_of(1, 2, {0.5f, -1.0f});
  Tensor t = tensor_of(1, 2, {0.0f, 1.0f});
  // A preset value tells an untouched gradient from one that forward cleared, which a zero could
  // not.
  p.grad(0, 1) = 3.0f;
  loss->forward(&p, &t);
  EXPECT_EQ(p.grad(0, 0), 0.0f);
  EXPECT_EQ(p.grad(0, 1), 3.0f);
}

TEST_P(EveryLoss, ShapesChangedAfterForwardAreRefusedByBackward) {
  auto loss = GetParam().make();
  Tensor p = tensor_of(1, 2, {0.5f, -1.0f});
  Tensor t = tensor_of(1, 2, {0.0f, 1.0f});
  loss->forward(&p, &t);

  t.data.resize(2, 2);
  EXPECT_THROW(loss->backward(), std::invalid_argument);
  // The target gets its old shape back, so the second refusal can only come from the reshaped
  // gradient.
  t.data.resize(1, 2);

  p.grad.resize(2, 1);
  EXPECT_THROW(loss->backward(), std::invalid_argument);
}

TEST_P(EveryLoss, BackwardWithoutRequiresGradChangesNothing) {
  auto loss = GetParam().make();
  Tensor p = tensor_of(1, 2, {0.5f, -1.0f}, false);
  Tensor t = tensor_of(1, 2, {0.0f, 1.0f});
  loss->forward(&p, &t);
  loss->backward();
  EXPECT_EQ(p.grad.size(), 0);
}

TEST_P(EveryLoss, BackwardAccumulates) {
  auto loss = GetParam().make();
  Tensor p = tensor_of(2, 3, {0.5f, -1.0f, 2.0f, 0.0f, 0.25f, -0.75f});
  Tensor t = tensor_of(2, 3, {0.0f, 1.0f, 0.0f, 0.2f, 0.3f, 0.5f});
  loss->forward(&p, &t);
  loss->backward();
  // This must be a copy, as the next backward adds to p.grad in place. The gradient started at
  // zero and the same amount g is added twice; g + g is exactly 2g in float, so the comparison
  // needs no tolerance.
  const Matrix once = p.grad;
  loss->backward();
  for (int64_t k = 0; k < once.size(); ++k) EXPECT_EQ(p.grad.data()[k], 2.0f * once.data()[k]) << k;
}

TEST_P(EveryLoss, GradientMatchesCentralDifferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::uniform_real_distribution<float> weight(0.0f, 1.0f);
  const int64_t rows = 3, cols = 4;
  Tensor p(Matrix(rows, cols), true);
  Tensor t(Matrix(rows, cols));
  for (int64_t k = 0; k < p.data.size(); ++k) {
    p.data.data()[k] = value(rng);
    t.data.data()[k] = weight(rng);
  }
  // Target rows are distributions (the softmax gradient assumes rows summing to 1).
  for (int64_t i = 0; i < rows; ++i) {
    float sum = 0.0f;
    for (int64_t j = 0; j < cols; ++j) sum += t.data(i, j);
    for (int64_t j = 0; j < cols; ++j) t.data(i, j) /= sum;
  }
  auto loss = GetParam().make();
  loss->forward(&p, &t);
  loss->backward();

  // The truncation error of a central difference grows with h squared, while float rounding in the
  // two loss values is divided by 2h. A much smaller step would let the rounding dominate, and the
  // tolerance below would no longer hold.
  const float h = 1e-2f;
  // Samples the first element, one inside and the last of the twelve.
  for (int64_t k : {0, 5, 11}) {
    // x refers to the bound tensor's own storage, so compute sees the shifted value without
    // another forward. It has to be put back before the next element is tried, or that difference
    // would be taken at another point than the gradient.
    float& x = p.data.data()[k];
    const float saved = x;
    x = saved + h;
    const float up = loss->compute();
    x = saved - h;
    const float down = loss->compute();
    x = saved;
    EXPECT_NEAR(p.grad.data()[k], (up - down) / (2.0f * h), 2e-3f) << "element " << k;
  }
}
