// Replays the saved inputs of the file-reader fuzz targets (fuzz/regressions):
// inputs that once broke a reader, and hand-made hostile ones.

#include "ReaderChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// directory_iterator gives entries in an unspecified order, so the paths are sorted to replay in
// the same order on each run. A missing directory throws, which fails the test.
std::vector<fs::path> saved_inputs(const std::string& reader) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(OSTREL_FUZZ_DIR) / "regressions" / reader)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Binary mode keeps the bytes unchanged where text mode could translate line ends.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pointer is valid as long as the string lives unmodified, so callers keep the input in a
// named variable.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(ReaderRegression, WeightsFileInputsAreHandled) {
  const std::vector<fs::path> files = saved_inputs("weights_file");
  // An empty directory would let the loop pass without checking anything.
  ASSERT_FALSE(files.empty());
  const std::string scratch = varnik::fuzz::scratch_path("weights_regression");
  for (const fs::path& file : files) {
    const std::string input = contents(file);
    // The check returns an empty string on success; other text shows up in the failure beside the
    // file name.
    EXPECT_EQ(varnik::fuzz::check_weights_file(bytes(input), input.size(), scratch), "") << file;
  }
  fs::remove(scratch);
}

TEST(ReaderRegression, AdamStateInputsAreHandled) {
  const std::vector<fs::path> files = saved_inputs("adam_state");
  ASSERT_FALSE(files.empty());
  const std::string scratch = varnik::fuzz::scratch_path("adam_regression");
  for (const fs::path& file : files) {
    const std::string input = contents(file);
    EXPECT_EQ(varnik::fuzz::check_adam_state(bytes(input), input.size(), scratch), "") << file;
  }
  fs::remove(scratch);
}

}  // namespace
