/*
 * Holds a window geometry whose image size is given or inferred, and checks input widths against
 * it. The constructor runs the full checks on a known size and only the window checks on an open
 * one. Each forward then goes through for_input, where the first call may fix the size and every
 * call compares the columns.
 */
#include "layers/ImageGeometry.h"

#include <stdexcept>
#include <string>

namespace varnik::layers {

using autograd::ops::Conv2dGeometry;

namespace {

Conv2dGeometry with_image(Conv2dGeometry geometry, std::optional<int> in_h, std::optional<int> in_w,
                          const char* who) {
  if (in_h.has_value() != in_w.has_value()) {
    throw std::invalid_argument(std::string(who) +
                                ": give both in_h and in_w, or neither to infer a square image from the first input");
  }
  // Zero stands for a size still open; in_h() and in_w() return nothing until it is fixed.
  geometry.in_h = in_h.value_or(0);
  geometry.in_w = in_w.value_or(0);
  return geometry;
}

}  // namespace

ImageGeometry::ImageGeometry(Conv2dGeometry geometry, std::optional<int> in_h, std::optional<int> in_w, Kind kind,
                             const char* who)
    : geometry_(with_image(geometry, in_h, in_w, who)), kind_(kind), fixed_(in_h.has_value()) {
  if (size_fixed()) {
    check(geometry_, who);
  } else if (kind_ == Kind::pooling) {
    geometry_.check_pooling_window(who);
  } else {
    geometry_.check_window(who);
  }
}

void ImageGeometry::check(const Conv2dGeometry& geometry, const char* who) const {
  if (kind_ == Kind::pooling) {
    geometry.check_pooling(who);
  } else {
    geometry.check(who);
  }
}

const char* ImageGeometry::factors() const {
  return kind_ == Kind::pooling ? "channels * in_h * in_w" : "in_channels * in_h * in_w";
}

// The reference is to the member itself, which stays unchanged once run_once has returned.
const Conv2dGeometry& ImageGeometry::for_input(int64_t cols, const char* forward_name) {
  fixed_.run_once([&] { fix_size(cols, forward_name); });
  geometry_.require_input_columns(cols, forward_name, factors());
  return geometry_;
}

void ImageGeometry::fix_size(int64_t cols, const char* forward_name) {
  const int side = Conv2dGeometry::square_side(cols, geometry_.in_channels, forward_name,
                                               kind_ == Kind::pooling ? "channels * S * S" : "in_channels * S * S");
  // Works on a copy, so a side that fails the check leaves geometry_ open for the next input. For
  // example, 3072 columns with 3 channels give a side of 32.
  Conv2dGeometry sized = geometry_;
  sized.in_h = sized.in_w = side;
  check(sized, forward_name);
  geometry_ = sized;
}

}  // namespace varnik::layers
