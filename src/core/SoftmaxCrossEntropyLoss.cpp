#include "core/SoftmaxCrossEntropyLoss.h"

#include "autograd/ops/OpChecks.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace varnik::core {
namespace {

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

// The batch size as the loss divides by it (through a 32-bit count).
float batch_rows(const Tensor& predictions) {
  return static_cast<float>(static_cast<int32_t>(predictions.data.rows()));
}

}  // namespace

void SoftmaxCrossEntropyLoss::require_targets_fit(const Tensor& predictions, const Tensor& targets,
                                                  const char* op) const {
  if (!class_indices_) {
    Loss::require_targets_fit(predictions, targets, op);
    return;
  }
  autograd::ops::require_shape(targets, predictions.data.rows(), 1, op, "class-index targets");
  const int64_t classes = predictions.data.cols();
  for (int64_t i = 0; i < targets.data.rows(); ++i) {
    const float id = targets.data.data()[i];
    if (id >= 0.0f && id < static_cast<float>(classes) && std::trunc(id) == id) continue;
    std::ostringstream message;
    message << op << ": target row " << i << " holds " << id << ", expected a class index in [0, " << classes
            << ")";
    throw std::invalid_argument(message.str());
  }
}

float SoftmaxCrossEntropyLoss::target(int64_t i, int64_t j, int64_t cols) const {
  if (class_indices_) return static_cast<int64_t>(targets->data.data()[i]) == j ? 1.0f : 0.0f;
  return targets->data.data()[i * cols + j];
}

float SoftmaxCrossEntropyLoss::compute() {
  require_bound("SoftmaxCrossEntropyLoss.compute");
  const int64_t rows = predictions->data.rows();
  const int64_t cols = predictions->data.cols();
  // The mean over no samples would be 0 / 0.
  if (rows == 0) return 0.0f;
  float acc = 0.0f;
  if (cols > 0) {
    for (int64_t i = 0; i < rows; ++i) {
      const float* p = predictions->data.data() + i * cols;
      const float m = row_max(p, cols);
      const float log_s = std::log(row_exp_sum(p, cols, m));
      for (int64_t j = 0; j < cols; ++j) acc = std::fmaf((p[j] - m) - log_s, target(i, j, cols), acc);
    }
  }
  return -acc / batch_rows(*predictions);
}

void SoftmaxCrossEntropyLoss::backward() {
  if (!ready_for_backward("SoftmaxCrossEntropyLoss.backward")) return;
  const int64_t rows = predictions->data.rows();
  const int64_t cols = predictions->data.cols();
  if (rows == 0 || cols == 0) return;
  const float r = 1.0f / batch_rows(*predictions);
  for (int64_t i = 0; i < rows; ++i) {
    const float* p = predictions->data.data() + i * cols;
    float* g = predictions->grad.data() + i * cols;
    const float m = row_max(p, cols);
    const float s = row_exp_sum(p, cols, m);
    for (int64_t j = 0; j < cols; ++j) g[j] = std::fmaf(r, std::exp(p[j] - m) / s - target(i, j, cols), g[j]);
  }
}

}  // namespace varnik::core
