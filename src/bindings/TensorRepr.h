#pragma once
// Text of Tensor.__repr__: a header line, then the values right-aligned to the
// widest element of the whole matrix (general format, 6 significant digits).

#include "autograd/Tensor.h"

#include <string>

namespace varnik::bindings {

std::string tensor_repr(const autograd::Tensor& tensor);

}  // namespace varnik::bindings
