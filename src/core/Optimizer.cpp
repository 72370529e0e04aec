/*
 * Holds the list of borrowed parameter tensors and refuses bad input before an update rule touches
 * them: null entries when a list is registered, misshapen gradients when a derived class's step
 * asks for the check.
 */
#include "core/Optimizer.h"

#include "autograd/ArgumentChecks.h"
#include "autograd/ops/OpChecks.h"

#include <stdexcept>
#include <string>

namespace varnik::core {

Optimizer::Optimizer(const char* who, float learning_rate) : learning_rate_(learning_rate) {
  autograd::require_non_negative(who, "learning_rate", learning_rate);
}

void Optimizer::set_parameters(const std::vector<Tensor*>& params) {
  require_present(params, "Optimizer.set_parameters");
  // The caller may pass parameters() straight back, which is this same vector; then there is
  // nothing to copy.
  if (&params != &parameters_) parameters_ = params;
}

void Optimizer::require_present(const std::vector<Tensor*>& params, const char* op) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] == nullptr) {
      throw std::invalid_argument(std::string(op) + ": parameter " + std::to_string(i) + " is missing");
    }
  }
}

void Optimizer::require_gradients(const char* op) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Tensor& w = *parameters_[i];
    // Frozen and empty tensors need no gradient. The label string is built only on a mismatch, so
    // a passing check allocates nothing.
    if (w.requires_grad && w.data.size() > 0 && !w.grad_matches()) {
      autograd::ops::require_grad_shape(w, op, ("parameter " + std::to_string(i)).c_str());
    }
  }
}

}  // namespace varnik::core
