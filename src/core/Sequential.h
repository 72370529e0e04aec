#pragma once
// A Module that runs its layers one after the other: the output of each is the
// input of the next, and the last one's is the model's.
//
// The layers are registered as children named "0", "1", ..., so their tensors are
// named "0.weight", "2.bias", ...; everything else (parameters, modes, predict,
// weights files) is Module's. A layer may appear more than once (its weights are
// then shared). The sequence is fixed at construction.

#include "core/Module.h"

#include <memory>
#include <vector>

namespace varnik::core {

class Sequential : public Module {
 public:
  // Refuses a null layer (std::invalid_argument) and a layer that would make the
  // sequence its own descendant.
  explicit Sequential(const std::vector<std::shared_ptr<Layer>>& layers);

  // The input itself for a sequence without layers.
  Tensor* forward(Tensor* input) override;

  int64_t size() const { return static_cast<int64_t>(children().size()); }
  // The layer at `index`, counting from the end when negative; std::out_of_range
  // outside [-size(), size()).
  const std::shared_ptr<Layer>& at(int64_t index) const;
};

}  // namespace varnik::core
