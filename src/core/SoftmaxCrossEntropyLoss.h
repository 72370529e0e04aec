#pragma once
// Softmax cross-entropy over a batch of N rows and K classes:
//   L = -(1/N) sum_i sum_j T[i][j] * log softmax(P[i])[j]
// computed stably from Z = P[i] - max_j P[i][j], so the row sum S_i of exp(Z) is at
// least 1 and log(S_i) needs no clamping. T holds one row of class weights per
// sample (one-hot or soft; used unchanged). backward adds (softmax(P) - T) / N to the
// predictions' gradient, recomputing the softmax from the current predictions: nothing
// is kept between compute and backward, and no scratch memory is needed because Z is
// recomputed element by element with identical results. A batch of zero rows gives 0.
//
// With class_indices, the targets are one column of N class ids instead, each a
// whole number in [0, K) (std::invalid_argument otherwise), and T is the one-hot
// matrix they stand for: results are bit for bit those of the one-hot form. The
// form is chosen at construction, never guessed from the targets: a one-hot
// matrix given to the index form, or an index column given to the one-hot form,
// is refused by its shape (K > 1).
//
// The index form also takes L ids per row for predictions of L * K columns: each
// group of K columns is one token's logits, and the loss is the mean over all
// N * L tokens (a 32-bit count), the gradient (softmax - T) / (N * L). With L = 1
// this is the form above, bit for bit. Targets of L > 1 ids must leave at least
// two classes per token, so a one-hot matrix is still refused by its shape.

#include "core/Loss.h"

namespace varnik::core {

class SoftmaxCrossEntropyLoss : public Loss {
 public:
  explicit SoftmaxCrossEntropyLoss(bool class_indices = false) : class_indices_(class_indices) {}

  float compute() override;
  void backward() override;

  bool class_indices() const { return class_indices_; }

 protected:
  void require_targets_fit(const Tensor& predictions, const Tensor& targets, const char* op) const override;

 private:
  // Weight of class j for token t (row t in the one-hot form), in either form.
  float target(int64_t t, int64_t j, int64_t classes) const;
  // Tokens per row: the targets' columns in the index form, 1 otherwise.
  int64_t tokens_per_row() const;

  bool class_indices_;
};

}  // namespace varnik::core
