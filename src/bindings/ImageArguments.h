#pragma once
// kernel_size of the convolution and pooling layers: required, but it follows
// in_h and in_w, which may be omitted (the first input decides the image size),
// so Python cannot mark it required itself.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace varnik::bindings {

inline int required_kernel_size(std::optional<int> kernel_size, const char* who) {
  if (kernel_size) return *kernel_size;
  throw pybind11::type_error(std::string(who) + "() missing required argument 'kernel_size'");
}

}  // namespace varnik::bindings
