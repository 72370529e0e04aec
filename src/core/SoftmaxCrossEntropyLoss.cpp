/*
 * Computes the mean cross-entropy of softmax rows and adds its gradient to the predictions.
 * require_targets_fit settles the shapes and ids that the other methods rely on. compute and
 * backward then cut the predictions into tokens of equal width, derive the softmax of each with
 * row_max and row_exp_sum, and ask target for the weight of each class, so one loop serves both
 * target forms.
 */
#include "core/SoftmaxCrossEntropyLoss.h"

#include "autograd/ops/OpChecks.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace varnik::core {
namespace {

// Needs k >= 1, since p[0] is read first; callers rule out zero classes. A NaN after the first
// element never compares greater, so it is passed over here and reaches the result through
// row_exp_sum instead.
float row_max(const float* p, int64_t k) {
  float m = p[0];
  for (int64_t j = 1; j < k; ++j) {
    if (p[j] > m) m = p[j];
  }
  return m;
}

// S = sum_j exp(p[j] - m), summed left to right.
float row_exp_sum(const float* p, int64_t k, float m) {
  float s = 0.0f;
  for (int64_t j = 0; j < k; ++j) s = s + std::exp(p[j] - m);
  return s;
}

// The token count as the loss divides by it (through a 32-bit count).
float token_count(int64_t tokens) { return static_cast<float>(static_cast<int32_t>(tokens)); }

}  // namespace

void SoftmaxCrossEntropyLoss::require_targets_fit(const Tensor& predictions, const Tensor& targets,
                                                  const char* op) const {
  if (!class_indices_) {
    Loss::require_targets_fit(predictions, targets, op);
    return;
  }
  const int64_t tokens = targets.data.cols();
  const int64_t cols = predictions.data.cols();
  // With 12 prediction columns, 3 ids give groups of 4 classes; 5 ids do not divide 12, and 12 ids
  // would leave 1 class, so both are refused. Testing tokens > 1 first keeps a target without
  // columns from dividing by zero.
  const bool groups_fit = tokens == 1 || (tokens > 1 && cols % tokens == 0 && cols / tokens >= 2);
  if (targets.data.rows() != predictions.data.rows() || !groups_fit) {
    std::ostringstream message;
    message << op << ": class-index targets are " << autograd::shape_text(targets.data)
            << ", expected " << predictions.data.rows() << " rows of 1 id, or of L ids where L divides the "
            << cols << " prediction columns into groups of at least 2 classes";
    throw std::invalid_argument(message.str());
  }
  const int64_t classes = cols / tokens;
  for (int64_t t = 0; t < targets.data.size(); ++t) {
    const float id = targets.data.data()[t];
    // A NaN fails the first comparison and so is refused too. trunc rejects fractions such as 1.5.
    if (id >= 0.0f && id < static_cast<float>(classes) && std::trunc(id) == id) continue;
    std::ostringstream message;
    // With 3 ids per row, t = 7 is reported as row 2, token 1.
    message << op << ": target row " << t / tokens << " holds " << id;
    if (tokens > 1) message << " at token " << t % tokens;
    message << ", expected a class index in [0, " << classes << ")";
    throw std::invalid_argument(message.str());
  }
}

int64_t SoftmaxCrossEntropyLoss::tokens_per_row() const { return class_indices_ ? targets->data.cols() : 1; }

float SoftmaxCrossEntropyLoss::target(int64_t t, int64_t j, int64_t classes) const {
  // Checked ids are whole numbers, so the integer cast drops nothing.
  if (class_indices_) return static_cast<int64_t>(targets->data.data()[t]) == j ? 1.0f : 0.0f;
  return targets->data.data()[t * classes + j];
}

float SoftmaxCrossEntropyLoss::compute() {
  require_bound("SoftmaxCrossEntropyLoss.compute");
  const int64_t tokens = predictions->data.rows() * tokens_per_row();
  const int64_t classes = predictions->data.cols() / tokens_per_row();
  // The mean over no samples would be 0 / 0.
  if (tokens == 0) return 0.0f;
  float acc = 0.0f;
  // row_max may not see an empty row; without classes the sum stays 0.
  if (classes > 0) {
    for (int64_t t = 0; t < tokens; ++t) {
      const float* p = predictions->data.data() + t * classes;
      const float m = row_max(p, classes);
      const float log_s = std::log(row_exp_sum(p, classes, m));
      // (p[j] - m) - log_s is the log softmax. For logits 0 and ln 3, m is ln 3 and the
      // exponentials are 1/3 and 1, so s is 4/3 and the softmax is 0.25 and 0.75; class 1 as
      // target costs -ln 0.75, about 0.288.
      for (int64_t j = 0; j < classes; ++j) acc = std::fmaf((p[j] - m) - log_s, target(t, j, classes), acc);
    }
  }
  return -acc / token_count(tokens);
}

void SoftmaxCrossEntropyLoss::backward() {
  if (!ready_for_backward("SoftmaxCrossEntropyLoss.backward")) return;
  const int64_t tokens = predictions->data.rows() * tokens_per_row();
  const int64_t classes = predictions->data.cols() / tokens_per_row();
  // Leaves before the division by the token count and before row_max would read an empty row.
  if (tokens == 0 || classes == 0) return;
  const float r = 1.0f / token_count(tokens);
  for (int64_t t = 0; t < tokens; ++t) {
    const float* p = predictions->data.data() + t * classes;
    float* g = predictions->grad.data() + t * classes;
    const float m = row_max(p, classes);
    const float s = row_exp_sum(p, classes, m);
    // Adds to g[j] instead of overwriting it, so gradient already there is kept. For a softmax of
    // 0.25 and 0.75 with class 1 as target, a single token adds 0.25 and -0.25.
    for (int64_t j = 0; j < classes; ++j) g[j] = std::fmaf(r, std::exp(p[j] - m) / s - target(t, j, classes), g[j]);
  }
}

}  // namespace varnik::core
