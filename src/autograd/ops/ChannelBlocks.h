#pragma once
// Rows of channel-major images whose size the op does not need to know: channel c
// of a row is the block of P = cols / C consecutive columns from c * P.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {

// P for a row of `cols` columns over `channels` channels; throws
// std::invalid_argument naming `who` unless cols is a positive multiple of channels.
inline int64_t channel_positions(int64_t cols, int64_t channels, const char* who) {
  if (channels >= 1 && cols >= channels && cols % channels == 0) return cols / channels;
  throw std::invalid_argument(std::string(who) + ": input has " + std::to_string(cols) +
                              " columns, expected a positive multiple of the " + std::to_string(channels) +
                              " channels (channels * in_h * in_w)");
}

}  // namespace varnik::autograd::ops
