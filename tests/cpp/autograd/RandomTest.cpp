/*
 * Holds the shared generator to std::mt19937: one seed gives one sequence, and reseeding restarts
 * it whatever was drawn before.
 */
#include "autograd/Random.h"

#include <gtest/gtest.h>

using namespace varnik::autograd;

TEST(SharedGenerator, Seed5489GivesTheStandardSequence) {
  set_seed(5489);
  std::mt19937 reference;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(shared_generator()(), reference());
  set_seed(5489);
  // Reseeding undid the 100 draws above, so skipping 9999 leaves the 10000th next.
  shared_generator().discard(9999);
  EXPECT_EQ(shared_generator()(), 4123659995u);  // the engine's published check value
}

TEST(SharedGenerator, ReseedingRestartsTheSequence) {
  set_seed(0);
  const auto first = shared_generator()();
  shared_generator()();
  set_seed(0);
  EXPECT_EQ(shared_generator()(), first);
  set_seed(4294967295u);
  EXPECT_EQ(shared_generator()(), std::mt19937(4294967295u)());
}
