#include "autograd/ReentryGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace varnik::autograd;

TEST(ReentryGuard, RefusesTheSameObjectInsideItselfOnly) {
  int a = 0;
  int b = 0;
  ReentryGuard outer(&a, "a again");
  ReentryGuard other(&b, "b again");
  EXPECT_THROW(
      {
        try {
          ReentryGuard inner(&a, "a again");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "a again");
          throw;
        }
      },
      std::runtime_error);
  // Another thread has a chain of its own.
  std::thread([&] { ReentryGuard elsewhere(&a, "a again"); }).join();
}

TEST(ReentryGuard, ReleasesOnEveryExit) {
  int a = 0;
  int b = 0;
  {
    ReentryGuard outer(&a, "a again");
    EXPECT_THROW(ReentryGuard(&a, "a again"), std::runtime_error);
    // The refused guard never joined the chain: the next one sees only the outer.
    ReentryGuard sibling(&b, "b again");
  }
  ReentryGuard again(&a, "a again");
  ReentryGuard then(&b, "b again");
}
