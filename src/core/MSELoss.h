#pragma once
// Mean squared error over a batch: L = sum_k (P[k] - T[k])^2 / N, N = rows of P.
//
// The sum runs over all elements but is divided by the row count, so with several
// output columns L is the mean over samples of the per-sample squared error sum.
// backward adds (P - T) * (2 / N) to the predictions' gradient. Allocates nothing.
// An empty pair (no elements) gives 0 and an unchanged gradient.

#include "core/Loss.h"

namespace varnik::core {

class MSELoss : public Loss {
 public:
  float compute() override;
  void backward() override;
};

}  // namespace varnik::core
