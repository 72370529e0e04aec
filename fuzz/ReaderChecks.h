#pragma once
// What the two file readers must guarantee for any input, checked on one input at
// a time. The libFuzzer targets abort on a reported fault; the regression test
// replays saved inputs through the same checks.
//
// Weights file (Module::load_weights into FuzzModel): no tensor changes shape; a
// file refused as malformed or unreadable changes no tensor; every tensor that
// changed holds bytes that occur in the file; predict runs on the result.
//
// Optimizer state (Adam::load_state on AdamParameters, then step without a new
// registration): a refused state leaves the optimizer as it was; an accepted one
// writes back as exactly the bytes it was read from; step either refuses without
// changing a parameter or runs with moments shaped like the parameters.
//
// Each check writes the input to scratch_path first. Each check returns an empty string when the reader behaved, else the fault.
// Exceptions of a type the reader does not promise propagate.

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnik::fuzz {

std::string check_weights_file(const uint8_t* data, std::size_t size, const std::string& scratch_path);
std::string check_adam_state(const uint8_t* data, std::size_t size, const std::string& scratch_path);

// A per-process file name in the system's temporary folder.
std::string scratch_path(const std::string& what);

}  // namespace varnik::fuzz
