/*
 * Normalises groups of columns with a learned scale and shift. The constructor checks the sizes
 * and fills the two parameter tensors; forward checks the input width, allocates an output of the
 * input's shape and hands the op pointers to both parameters.
 */
#include "layers/LayerNormLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ops/LayerNormOp.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace varnik::layers {

using autograd::Matrix;
using autograd::Tensor;

namespace {

// Returns its argument so that the check can run inside the initializer list, before weight_, the
// first member, is allocated.
int checked_size(int normalized_size) {
  autograd::require_at_least("LayerNormLayer", "normalized_size", normalized_size, 1);
  return normalized_size;
}

Matrix ones(int cols) {
  Matrix m(1, cols);
  m.map().setOnes();
  return m;
}

}  // namespace

LayerNormLayer::LayerNormLayer(int normalized_size, float eps)
    : weight_(ones(checked_size(normalized_size)), true),
      bias_(Matrix::zeros(1, normalized_size), true),
      normalized_size_(normalized_size),
      eps_(eps) {
  autograd::require_non_negative("LayerNormLayer", "eps", eps);
}

Tensor* LayerNormLayer::forward(Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  Tensor& x = require_input(input, "LayerNormLayer");
  // Zero columns need their own test because 0 % n is 0. With normalized_size 4, 12 columns pass
  // as three groups and 10 throw.
  if (x.data.cols() % normalized_size_ != 0 || x.data.cols() == 0) {
    throw std::invalid_argument("LayerNormLayer.forward: input has " + std::to_string(x.data.cols()) +
                                " columns, expected a positive multiple of normalized_size " +
                                std::to_string(normalized_size_));
  }
  // Trainable parameters are enough to need a gradient, even when the input is plain data.
  const bool needs_grad = x.requires_grad || weight_.requires_grad || bias_.requires_grad;
  Tensor* out = tape.alloc_like(x, needs_grad);
  tape.run_op(std::make_shared<autograd::ops::LayerNormOp>(&x, &weight_, &bias_, out, eps_));
  return out;
}

// The map orders its keys by name, bias first, whereas parameters() lists weight first.
std::map<std::string, Tensor*> LayerNormLayer::named_parameters() {
  return {{"bias", &bias_}, {"weight", &weight_}};
}

}  // namespace varnik::layers
