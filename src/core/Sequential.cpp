/*
 * Passes one tensor pointer through the child layers in order, noting the width of each output on
 * the way.
 */
#include "core/Sequential.h"

#include "core/OutputWidthRecorder.h"

#include <stdexcept>
#include <string>

namespace varnik::core {

Sequential::Sequential(const std::vector<std::shared_ptr<Layer>>& layers) {
  // The position is the name, so the same layer given twice is registered under two names.
  for (std::size_t i = 0; i < layers.size(); ++i) register_module(std::to_string(i), layers[i]);
}

Tensor* Sequential::forward(Tensor* input) {
  Tensor* x = input;
  for (const Child& child : children()) {
    x = child.layer->forward(x);
    // Checked before the next statement reads x->data, and before another layer could receive a
    // null input.
    if (x == nullptr) {
      throw std::runtime_error("Sequential.forward: layer " + child.name + " returned no tensor");
    }
    OutputWidthRecorder::note(child.layer.get(), x->data.cols());
  }
  return x;
}

const std::shared_ptr<Layer>& Sequential::at(int64_t index) const {
  const int64_t n = size();
  if (index < -n || index >= n) {
    throw std::out_of_range("Sequential index " + std::to_string(index) + " is out of range for " +
                            std::to_string(n) + " layers");
  }
  // With 3 layers, index -1 becomes 2 and -3 becomes 0.
  return children()[static_cast<std::size_t>(index < 0 ? index + n : index)].layer;
}

}  // namespace varnik::core
