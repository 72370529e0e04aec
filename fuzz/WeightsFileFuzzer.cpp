// libFuzzer target: arbitrary bytes as a weights file loaded into FuzzModel.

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
  std::string path = varnik::fuzz::scratch_path("weights");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  const std::string fault = varnik::fuzz::check_weights_file(data, size, scratch.path);
  if (!fault.empty()) {
    std::fprintf(stderr, "weights file reader fault: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
