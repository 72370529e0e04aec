// libFuzzer target: arbitrary bytes as an Adam state, loaded and stepped.

#include "ReaderChecks.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// Removed when the fuzzer exits normally.
struct ScratchFile {
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::string path = varnik::fuzz::scratch_path("adam_state");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  const std::string fault = varnik::fuzz::check_adam_state(data, size, scratch.path);
  if (!fault.empty()) {
    std::fprintf(stderr, "optimizer state reader fault: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
