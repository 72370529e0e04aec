/*
 * Pins down when an interpreter's version text counts as the wanted major.minor release, whatever
 * patch number or build text follows.
 */
#include "bindings/VersionCheck.h"

#include <gtest/gtest.h>

using varnik::bindings::interpreter_version_matches;

TEST(VersionCheck, AcceptsSameMinorAndRejectsOthers) {
  EXPECT_FALSE(interpreter_version_matches("3.14", "3.13.1 (main, Oct 1 2025)"));
  EXPECT_TRUE(interpreter_version_matches("3.14", "3.14.0 experimental free-threading build"));
  EXPECT_TRUE(interpreter_version_matches("3.14", "3.14.1"));
  // Starts with 3.14 too, so a bare prefix match is not enough.
  EXPECT_FALSE(interpreter_version_matches("3.14", "3.140.0"));
  EXPECT_TRUE(interpreter_version_matches("3.14", "3.14"));
  EXPECT_FALSE(interpreter_version_matches("3.14", "3.1"));
  EXPECT_FALSE(interpreter_version_matches("3.14", ""));
}
