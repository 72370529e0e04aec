// libFuzzer target: arbitrary bytes as an Adam state, loaded and stepped.

#include "ReaderChecks.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string fault = varnik::fuzz::check_adam_state(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "optimizer state reader fault: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
