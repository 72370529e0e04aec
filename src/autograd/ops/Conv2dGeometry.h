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

#include <algorithm>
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
  // The checks of a pooling window, whose channel count is both in_channels and
  // out_channels (named "channels" in messages): check() and, in addition, pad
  // below kernel_size, so that every window covers part of the image.
  void check_pooling(const char* who) const;
  // The parts of check() and check_pooling() that hold for every image size: for a
  // layer whose image size is left to its first input.
  void check_window(const char* who) const;
  void check_pooling_window(const char* who) const;
  // The side S of a square image of `channels` planes with cols = channels * S * S;
  // otherwise std::invalid_argument "<who>: input has <cols> columns, which is not
  // <factors> = <channels> * S * S for any square S x S image ...".
  static int square_side(int64_t cols, int channels, const char* who, const char* factors);
  // Throws std::invalid_argument "<who>: input has <cols> columns, expected
  // <input_size()> (<factors>)" unless cols is input_size().
  void require_input_columns(int64_t cols, const char* who, const char* factors) const;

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

  // The image rows [begin, end) under the window of output row oy (columns under
  // output column ox), clipped to the image: the padding holds no values.
  struct Span {
    int64_t begin;
    int64_t end;
  };
  Span window_rows(int64_t oy) const { return clipped_window(oy * stride - pad, in_h); }
  Span window_cols(int64_t ox) const { return clipped_window(ox * stride - pad, in_w); }
  Span clipped_window(int64_t first, int64_t in) const {
    return {std::max<int64_t>(first, 0), std::min<int64_t>(first + kernel_size, in)};
  }

  // The output columns [begin, end) whose windows lie wholly inside the image's
  // width (no padding column): the same span of columns for every row.
  Span inner_output_cols() const {
    const int64_t last_fit = int64_t{in_w} + pad - kernel_size;  // the largest ox * stride that fits
    const int64_t end = last_fit < 0 ? 0 : std::min(out_w(), last_fit / stride + 1);
    return {std::min<int64_t>((int64_t{pad} + stride - 1) / stride, end), end};
  }

  // Calls visit(first, rows, cols) for every window of `planes` image planes (a
  // plane: one channel of one sample, in_h * in_w values from index `first` of
  // the batch), in output order: plane after plane, each row-major.
  template <typename Visit>
  void for_each_window(int64_t planes, Visit&& visit) const {
    const int64_t oh = out_h();
    const int64_t ow = out_w();
    const int64_t plane_size = int64_t{in_h} * in_w;
    for (int64_t first = 0; first < planes * plane_size; first += plane_size) {
      for (int64_t oy = 0; oy < oh; ++oy) {
        const Span rows = window_rows(oy);
        for (int64_t ox = 0; ox < ow; ++ox) visit(first, rows, window_cols(ox));
      }
    }
  }
};

}  // namespace varnik::autograd::ops
