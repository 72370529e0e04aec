#include "core/SoftmaxCrossEntropyLoss.h"

#include <cmath>
#include <cstdint>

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
      const float* t = targets->data.data() + i * cols;
      const float m = row_max(p, cols);
      const float log_s = std::log(row_exp_sum(p, cols, m));
      for (int64_t j = 0; j < cols; ++j) acc = std::fmaf((p[j] - m) - log_s, t[j], acc);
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
    const float* t = targets->data.data() + i * cols;
    float* g = predictions->grad.data() + i * cols;
    const float m = row_max(p, cols);
    const float s = row_exp_sum(p, cols, m);
    for (int64_t j = 0; j < cols; ++j) g[j] = std::fmaf(r, std::exp(p[j] - m) / s - t[j], g[j]);
  }
}

}  // namespace varnik::core
