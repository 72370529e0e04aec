/*
 * Copies a tensor's values into another row-major shape and carries gradients back in the same
 * flat order. Forward and backward both resolve the requested extents against the input's current
 * element count through one helper, so they apply the same rule and throw when the count does not
 * fit.
 */
#include "autograd/ops/ReshapeOp.h"

#include "autograd/ops/OpChecks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "ReshapeOp.forward";
constexpr const char* kBackward = "ReshapeOp.backward";
}  // namespace

std::optional<std::pair<int64_t, int64_t>> ReshapeOp::shape_for(int64_t count, int64_t rows, int64_t cols) {
  if (rows < -1 || cols < -1 || (rows == -1 && cols == -1)) return std::nullopt;
  if (rows == -1 || cols == -1) {
    const int64_t known = rows == -1 ? cols : rows;
    // Zero is tested first because it would divide by zero, and it leaves the -1 extent
    // undetermined. With count 12, -1 x 4 resolves to 3 x 4, while -1 x 5 is refused.
    if (known == 0 || count % known != 0) return std::nullopt;
    return rows == -1 ? std::pair{count / known, cols} : std::pair{rows, count / known};
  }
  // Compared by division: rows * cols may not be representable.
  if (rows == 0 || cols == 0) return count == 0 ? std::optional(std::pair{rows, cols}) : std::nullopt;
  // Both extents are positive here, so the divisions are defined: 12 values fit 3 x 4 because 12 %
  // 3 = 0 and 12 / 3 = 4.
  if (count % rows != 0 || count / rows != cols) return std::nullopt;
  return std::pair{rows, cols};
}

std::pair<int64_t, int64_t> ReshapeOp::output_shape(const char* where) const {
  const int64_t count = x_->data.size();
  if (const auto shape = shape_for(count, rows_, cols_)) return *shape;
  throw std::invalid_argument(std::string(where) + ": input is " + shape_text(x_->data) + " (" +
                              std::to_string(count) + " values), which cannot be read as " +
                              std::to_string(rows_) + " x " + std::to_string(cols_));
}

void ReshapeOp::forward() {
  const auto [rows, cols] = output_shape(kForward);
  prepare_output(*out_, rows, cols);
  std::copy_n(x_->data.data(), x_->data.size(), out_->data.data());
}

void ReshapeOp::backward() {
  Tensor& x = *x_;
  if (!x.requires_grad) return;
  // Resolved afresh, so an input resized since forward is caught: -1 x 4 gave 3 x 4 for 12 values,
  // but 16 values now give 4 x 4 and the old output fails the next check.
  const auto [rows, cols] = output_shape(kBackward);
  require_shape(*out_, rows, cols, kBackward, "output");
  require_grad_shape(*out_, kBackward, "output");
  require_grad_shape(x, kBackward, "input");
  float* grad = x.grad.data();
  const float* out_grad = out_->grad.data();
  if (x.take_unwritten()) {
    std::copy_n(out_grad, x.grad.size(), grad);
  } else {
    // Element k is the same value in both shapes, so one flat index serves both gradients.
    for (int64_t k = 0; k < x.grad.size(); ++k) grad[k] += out_grad[k];
  }
}

bool ReshapeOp::gradient_targets(std::vector<Tensor*>& targets) const {
  targets.push_back(x_);
  return true;
}

}  // namespace varnik::autograd::ops
