/*
 * Checks a scheduler that multiplies an optimizer's learning rate by a factor at each step_size-th
 * call of step(), by reading the rate back from the shared SGD object.
 */
#include "core/SGD.h"
#include "core/StepLR.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace varnik::core;

namespace {

std::vector<float> rates_after_each_step(int32_t step_size, int calls) {
  auto sgd = std::make_shared<SGD>(1.0f);
  StepLR scheduler(sgd, step_size, 0.5f);
  std::vector<float> rates;
  for (int i = 0; i < calls; ++i) {
    scheduler.step();
    rates.push_back(sgd->get_learning_rate());
  }
  return rates;
}

}  // namespace

TEST(StepLR, DecaysOnEveryStepSizeThCall) {
  // Starting at 1, calls 3 and 6 halve the rate. It is read after the step, so the third entry is
  // already 0.5.
  EXPECT_EQ(rates_after_each_step(3, 7), (std::vector<float>{1, 1, 0.5f, 0.5f, 0.5f, 0.25f, 0.25f}));
}

TEST(StepLR, NegativeStepSizeActsAsItsMagnitude) {
  EXPECT_EQ(rates_after_each_step(-2, 5), rates_after_each_step(2, 5));
  EXPECT_EQ(rates_after_each_step(-1, 2), (std::vector<float>{0.5f, 0.25f}));
}

TEST(StepLR, ZeroStepSizeNeverDecays) {
  // Zero is an accepted way to hold the rate constant, not an error.
  EXPECT_EQ(rates_after_each_step(0, 4), (std::vector<float>{1, 1, 1, 1}));
}

TEST(StepLR, CountsEveryCall) {
  StepLR scheduler(std::make_shared<SGD>(1.0f), 0, 0.5f);
  scheduler.step();
  scheduler.step();
  EXPECT_EQ(scheduler.step_count(), 2);
}

TEST(StepLR, RefusesMissingOptimizer) {
  EXPECT_THROW(StepLR(nullptr, 1, 0.1f), std::invalid_argument);
}
