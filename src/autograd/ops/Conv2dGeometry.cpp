/*
 * Validates window shapes and derives sizes from them, reporting failures under the caller's name.
 * The checks are layered: check_window covers what holds for any image size, check adds the image
 * and the row sizes, and the pooling variants put their own rules around these. The order matters
 * because output_extent divides by stride, which must already be known to be at least 1.
 */
#include "autograd/ops/Conv2dGeometry.h"

#include "autograd/ArgumentChecks.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {
namespace {

constexpr int64_t kMaxColumns = std::numeric_limits<int>::max();

// Throws unless the product of the named sizes fits in a 32-bit int (matrix
// columns are 32-bit throughout the engine).
void require_fits(const char* who, const char* names, std::initializer_list<int64_t> sizes) {
  int64_t total = 1;
  bool overflow = false;
  std::string factors;
  for (int64_t size : sizes) {
    // The multiplication stands left of the ||, so it runs for every size, and the flag stays set
    // once raised. A wrapped total that happens to look small is therefore still rejected.
    overflow = __builtin_mul_overflow(total, size, &total) || overflow;
    factors += (factors.empty() ? "" : " * ") + std::to_string(size);
  }
  if (!overflow && total <= kMaxColumns) return;
  throw std::invalid_argument(std::string(who) + ": " + names + " = " + factors + " exceeds the supported " +
                              std::to_string(kMaxColumns) + " values");
}

}  // namespace

// Input 6, kernel 3, stride 2 and no padding give 3 / 2 + 1 = 2. Division truncates towards zero,
// so input 2 with the same window gives -1 / 2 + 1 = 1 although nothing fits; check therefore
// compares the kernel with the padded image itself.
int64_t Conv2dGeometry::output_extent(int in, int kernel_size, int stride, int pad) {
  return (int64_t{in} + 2 * int64_t{pad} - kernel_size) / stride + 1;
}

void Conv2dGeometry::check_window(const char* who) const {
  require_at_least(who, "in_channels", in_channels, 1);
  require_at_least(who, "out_channels", out_channels, 1);
  require_at_least(who, "kernel_size", kernel_size, 1);
  require_at_least(who, "stride", stride, 1);
  require_at_least(who, "pad", pad, 0);
  require_fits(who, "the filter in_channels * kernel_size * kernel_size", {in_channels, kernel_size, kernel_size});
}

void Conv2dGeometry::check(const char* who) const {
  check_window(who);
  require_at_least(who, "in_h", in_h, 1);
  require_at_least(who, "in_w", in_w, 1);
  const int64_t padded_h = int64_t{in_h} + 2 * int64_t{pad};
  const int64_t padded_w = int64_t{in_w} + 2 * int64_t{pad};
  if (kernel_size > padded_h || kernel_size > padded_w) {
    throw std::invalid_argument(std::string(who) + ": kernel_size " + std::to_string(kernel_size) +
                                " does not fit the padded " + std::to_string(padded_h) + " x " +
                                std::to_string(padded_w) + " image, so there is no output");
  }
  require_fits(who, "the input row in_channels * in_h * in_w", {in_channels, in_h, in_w});
  // Comes after the fit test, which guarantees that both output extents are at least 1.
  require_fits(who, "the output row out_channels * out_h * out_w", {out_channels, out_h(), out_w()});
}

int Conv2dGeometry::square_side(int64_t cols, int channels, const char* who, const char* factors) {
  // Zero stands for columns that do not divide evenly, and it ends in the exception below because
  // the side must be at least 1. Testing channels first avoids a remainder by zero.
  const int64_t plane = channels > 0 && cols % channels == 0 ? cols / channels : 0;
  // The floating-point root is only a first guess; the loops correct it to the exact integer
  // floor. 3072 columns over 3 channels give a plane of 1024 and side 32, while a plane of 1000
  // gives 31, whose square 961 does not match, so it throws.
  auto side = static_cast<int64_t>(std::sqrt(static_cast<double>(plane)));
  while (side * side > plane) --side;
  while ((side + 1) * (side + 1) <= plane) ++side;
  if (side >= 1 && side * side == plane) return static_cast<int>(side);
  throw std::invalid_argument(std::string(who) + ": input has " + std::to_string(cols) + " columns, which is not " +
                              factors + " = " + std::to_string(channels) +
                              " * S * S for any square S x S image; give in_h and in_w for other images");
}

void Conv2dGeometry::require_input_columns(int64_t cols, const char* who, const char* factors) const {
  if (cols == input_size()) return;
  throw std::invalid_argument(std::string(who) + ": input has " + std::to_string(cols) + " columns, expected " +
                              std::to_string(input_size()) + " (" + factors + ")");
}

// Tests the channels first, so that a bad count is reported as "channels" and not as in_channels
// by check_window.
void Conv2dGeometry::check_pooling_window(const char* who) const {
  require_at_least(who, "channels", in_channels, 1);
  if (out_channels != in_channels) {
    throw std::invalid_argument(std::string(who) + ": a pooling window keeps the channel count, got " +
                                std::to_string(in_channels) + " in and " + std::to_string(out_channels) + " out");
  }
  check_window(who);
  // With kernel 2 and pad 2 the first window would cover only rows -2 and -1, all padding; pad 1
  // lets it reach row 0.
  if (pad >= kernel_size) {
    throw std::invalid_argument(std::string(who) + ": pad " + std::to_string(pad) + " must be less than kernel_size " +
                                std::to_string(kernel_size) + ", so that every window covers part of the image");
  }
}

// The pooling rules go first so that their messages win; check then repeats the window checks and
// adds the image ones.
void Conv2dGeometry::check_pooling(const char* who) const {
  check_pooling_window(who);
  check(who);
}

}  // namespace varnik::autograd::ops
