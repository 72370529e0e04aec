/*
 * Turns a null input pointer into an exception naming the layer, so callers go on with a
 * reference.
 */
#include "core/Layer.h"

#include "autograd/MissingArgument.h"

#include <stdexcept>
#include <string>

namespace varnik::core {

Tensor& Layer::require_input(Tensor* input, const char* layer) {
  if (input == nullptr) throw autograd::MissingArgument(std::string(layer) + ".forward: input must be a Tensor, got None");
  return *input;
}

}  // namespace varnik::core
