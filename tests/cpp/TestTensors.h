#pragma once
// Tensors built from literal values, shared by the engine tests.

#include "autograd/Tensor.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace testing_support {

// A rows x cols tensor holding values in row-major order.
inline varnik::autograd::Tensor make_tensor(int64_t rows, int64_t cols, std::initializer_list<float> values,
                                            bool requires_grad = true) {
  varnik::autograd::Matrix m(rows, cols);
  std::copy(values.begin(), values.end(), m.data());
  return varnik::autograd::Tensor(std::move(m), requires_grad);
}

}  // namespace testing_support
