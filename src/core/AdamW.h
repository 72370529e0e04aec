#pragma once
// AdamW: Adam with decoupled weight decay (default 0.01), under its own name, so
// that messages and Python's class name say which one was built. Everything else
// is Adam's.

#include "core/Adam.h"

namespace varnik::core {

class AdamW : public Adam {
 public:
  explicit AdamW(float learning_rate, float beta1 = 0.9f, float beta2 = 0.999f, float epsilon = 1e-8f,
                 float weight_decay = 0.01f)
      : Adam("AdamW", learning_rate, beta1, beta2, epsilon, weight_decay, true) {}
};

}  // namespace varnik::core
