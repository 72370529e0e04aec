#pragma once
// The window geometry of a convolution or pooling layer, with the image size either
// given at construction or left to the first input: then the image is taken as
// square, channels * S * S = the input's column count, and fixed from that input on.
//
// Construction checks what holds for every image size (channels, kernel, stride,
// padding); fixing the size checks the rest (the kernel fits, the rows fit in 32-bit
// columns) and leaves the size open if that fails. Every input, the first
// included, must then have the geometry's column count. Predictions may run on
// several threads at once: the size is fixed once, under a lock, and read after.

#include "autograd/ops/Conv2dGeometry.h"
#include "layers/FirstInput.h"

#include <cstdint>
#include <optional>

namespace varnik::layers {

class ImageGeometry {
 public:
  enum class Kind { convolution, pooling };

  // in_h and in_w both given or both omitted (std::invalid_argument naming `who`
  // otherwise); the image fields of `geometry` are ignored when they are omitted.
  // Throws std::invalid_argument for a geometry the kind's checks refuse.
  ImageGeometry(autograd::ops::Conv2dGeometry geometry, std::optional<int> in_h, std::optional<int> in_w, Kind kind,
                const char* who);

  // The geometry for an input of `cols` columns, fixing the image size at the first
  // call when it was left open; refuses (std::invalid_argument naming `forward_name`)
  // a column count that does not match.
  const autograd::ops::Conv2dGeometry& for_input(int64_t cols, const char* forward_name);
  bool size_fixed() const { return fixed_.done(); }
  // The image size once it is fixed, nothing while it waits for the first input.
  std::optional<int> in_h() const { return size_fixed() ? std::optional<int>(geometry_.in_h) : std::nullopt; }
  std::optional<int> in_w() const { return size_fixed() ? std::optional<int>(geometry_.in_w) : std::nullopt; }
  // The window and channels, which never change (the image fields: see in_h, in_w).
  const autograd::ops::Conv2dGeometry& window() const { return geometry_; }

 private:
  void fix_size(int64_t cols, const char* forward_name);
  void check(const autograd::ops::Conv2dGeometry& geometry, const char* who) const;
  const char* factors() const;

  autograd::ops::Conv2dGeometry geometry_;
  Kind kind_;
  FirstInput fixed_;
};

}  // namespace varnik::layers
