#pragma once
// Binary cross-entropy on logits, for binary and multi-label outputs: with x a
// prediction (logit) and t its target in [0, 1], element by element,
//   l = max(x, 0) - x * t + log(1 + exp(-|x|))
// which is -(t log sigmoid(x) + (1 - t) log(1 - sigmoid(x))) written so that no
// exp overflows and no log sees 0, however large |x|. The loss is the mean of l
// over all N x K elements, and backward adds (sigmoid(x) - t) / (N K) to the
// predictions' gradient, sigmoid formed from exp(-|x|) on either side of 0.
// Targets have the predictions' shape; their values are used unchanged (soft
// labels included). Nothing is allocated; no elements give 0.

#include "core/Loss.h"

namespace varnik::core {

class BCEWithLogitsLoss : public Loss {
 public:
  float compute() override;
  void backward() override;
};

}  // namespace varnik::core
