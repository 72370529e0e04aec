#pragma once
// Softmax cross-entropy over a batch of N rows and K classes:
//   L = -(1/N) sum_i sum_j T[i][j] * log softmax(P[i])[j]
// computed stably from Z = P[i] - max_j P[i][j], so the row sum S_i of exp(Z) is at
// least 1 and log(S_i) needs no clamping. T holds one row of class weights per
// sample (one-hot or soft; used unchanged). backward adds (softmax(P) - T) / N to the
// predictions' gradient, recomputing the softmax from the current predictions: nothing
// is kept between compute and backward, and no scratch memory is needed because Z is
// recomputed element by element with identical results. A batch of zero rows gives 0.

#include "core/Loss.h"

namespace varnik::core {

class SoftmaxCrossEntropyLoss : public Loss {
 public:
  float compute() override;
  void backward() override;
};

}  // namespace varnik::core
