/*
 * Covers the pool that lends tapes to predictions: take hands out a tape that does not record,
 * give_back returns it, and a later take may get it again, rewound. A tape goes back into use only
 * if nobody else still owns it.
 */
#include "core/PredictionTapes.h"

#include <gtest/gtest.h>

#include <memory>

using varnik::autograd::Matrix;
using varnik::autograd::Tape;
using varnik::core::PredictionTapes;

TEST(PredictionTapes, HandsOutAGivenBackTapeAgainRewound) {
  PredictionTapes tapes;
  std::shared_ptr<Tape> first = tapes.take();
  EXPECT_FALSE(first->record_ops());
  first->push_tensor(Matrix::zeros(3, 2), false);
  Tape* address = first.get();
  // Moved in, so the test keeps no reference that would count as another owner.
  tapes.give_back(std::move(first));

  std::shared_ptr<Tape> again = tapes.take();
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(again->cursor(), 0u);
  // Rewinding resets the cursor but keeps the slot, whose storage the next prediction can use.
  EXPECT_EQ(again->arena_size(), 1u);
}

TEST(PredictionTapes, OverlappingTakesGetTapesOfTheirOwn) {
  PredictionTapes tapes;
  std::shared_ptr<Tape> first = tapes.take();
  std::shared_ptr<Tape> second = tapes.take();
  EXPECT_NE(first.get(), second.get());
  Tape* first_address = first.get();
  Tape* second_address = second.get();
  tapes.give_back(std::move(first));
  tapes.give_back(std::move(second));
  std::shared_ptr<Tape> a = tapes.take();
  std::shared_ptr<Tape> b = tapes.take();
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(a.get() == first_address || a.get() == second_address);
  EXPECT_TRUE(b.get() == first_address || b.get() == second_address);
}

// A tape that something else still holds (a tensor kept from Python) must never
// be written by a later prediction.
TEST(PredictionTapes, DropsATapeSomeoneElseHolds) {
  PredictionTapes tapes;
  std::shared_ptr<Tape> tape = tapes.take();
  const std::shared_ptr<Tape> kept = tape;
  tapes.give_back(std::move(tape));
  // Since kept is still alive, a fresh tape cannot land at its address, so unequal pointers really
  // mean a different tape.
  EXPECT_NE(tapes.take().get(), kept.get());
}
