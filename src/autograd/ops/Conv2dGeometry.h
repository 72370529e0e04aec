#pragma once
// The shape of a sliding square window over a batch of channel-major images:
// channel counts, image size, kernel, stride and zero padding, shared by the
// convolution and the pooling ops and layers.
//
//   out_h = (in_h + 2 * pad - kernel_size) / stride + 1 (truncating), out_w likewise;
//   an input row holds in_channels * in_h * in_w values, (c, y, x) at column
//   (c * in_h + y) * in_w + x; an output row out_channels * out_h * out_w values,
//   (o, oy, ox) at column (o * out_h + oy) * out_w + ox.
//
// A plain value: copied into every op and layer that uses it. The sizes are
// worked out in 64-bit arithmetic, so no sum of 32-bit fields overflows.

#include <cstdint>

namespace varnik::autograd::ops {

struct Conv2dGeometry {
  int in_channels;
  int out_channels;
  int in_h;
  int in_w;
  int kernel_size;
  int stride;
  int pad;

  // Throws std::invalid_argument naming `who` unless channels, image sizes, kernel
  // and stride are at least 1, pad is non-negative, the kernel fits the padded image
  // (an output of at least 1 x 1) and the input row, the patch length and the output
  // row each fit in a 32-bit int.
  void check(const char* who) const;

  // (in + 2 * pad - kernel_size) / stride + 1, truncating; stride must be at least 1.
  static int64_t output_extent(int in, int kernel_size, int stride, int pad);
  int64_t out_h() const { return output_extent(in_h, kernel_size, stride, pad); }
  int64_t out_w() const { return output_extent(in_w, kernel_size, stride, pad); }
  // Output positions per channel.
  int64_t positions() const { return out_h() * out_w(); }
  int64_t input_size() const { return int64_t{in_channels} * in_h * in_w; }
  int64_t output_size() const { return out_channels * positions(); }
  // Values under one window across all input channels.
  int64_t patch_length() const { return int64_t{in_channels} * kernel_size * kernel_size; }
};

}  // namespace varnik::autograd::ops
