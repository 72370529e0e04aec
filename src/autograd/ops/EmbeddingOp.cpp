/*
 * Copies one table row per token id into the output, adding a learned row per position when there
 * is such a table, and sends gradients back along the same index arithmetic. Both directions walk
 * the ids with one flat index k, which gives the output block, the sample and the position. Shapes
 * and ids are checked before any output or gradient is written, because the ids become raw pointer
 * offsets.
 */
#include "autograd/ops/EmbeddingOp.h"

#include "autograd/ops/OpChecks.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "EmbeddingOp.forward";
constexpr const char* kBackward = "EmbeddingOp.backward";
}  // namespace

void EmbeddingOp::require_ids(const Tensor& ids, int64_t rows, const char* where) {
  const int64_t width = ids.data.cols();
  for (int64_t k = 0; k < ids.data.size(); ++k) {
    const float id = ids.data.data()[k];
    // NaN fails the first comparison and infinity the second, so both reach the throw. The
    // position is split from k: with 4 ids per row, k = 6 is reported as row 1, position 2.
    if (id >= 0.0f && id < static_cast<float>(rows) && std::trunc(id) == id) continue;
    std::ostringstream message;
    message << where << ": row " << k / width << " holds id " << id << " at position " << k % width
            << ", expected a whole number in [0, " << rows << ")";
    throw std::invalid_argument(message.str());
  }
}

void EmbeddingOp::check_shapes(const char* where) const {
  const int64_t length = ids_->data.cols();
  if (positions_ != nullptr) {
    // The table's own row count is passed as the expected one, so this compares only the width;
    // the row count may exceed the sequence length and is tested next.
    require_shape(*positions_, positions_->data.rows(), weight_->data.cols(), where, "position table");
    if (positions_->data.rows() < length) {
      throw std::invalid_argument(std::string(where) + ": rows of " + std::to_string(length) +
                                  " tokens exceed the " + std::to_string(positions_->data.rows()) +
                                  " learned positions");
    }
  }
}

void EmbeddingOp::forward() {
  const Tensor& ids = *ids_;
  const int64_t width = weight_->data.cols();
  check_shapes(kForward);
  require_ids(ids, weight_->data.rows(), kForward);
  const int64_t length = ids.data.cols();
  prepare_output(*out_, ids.data.rows(), length * width);
  const float* table = weight_->data.data();
  for (int64_t k = 0; k < ids.data.size(); ++k) {
    const float* row = table + static_cast<int64_t>(ids.data.data()[k]) * width;
    // With 3 tokens per row and width 2, k = 4 is sample 1, position 1: its block starts at float
    // 8, which is column 2 of output row 1, and k % length picks position row 1.
    float* out = out_->data.data() + k * width;
    if (positions_ == nullptr) {
      std::copy_n(row, width, out);
    } else {
      const float* position = positions_->data.data() + (k % length) * width;
      for (int64_t j = 0; j < width; ++j) out[j] = row[j] + position[j];
    }
  }
}

void EmbeddingOp::backward() {
  Tensor& weight = *weight_;
  const bool positions_learn = positions_ != nullptr && positions_->requires_grad;
  if (!weight.requires_grad && !positions_learn) return;
  const Tensor& ids = *ids_;
  const int64_t width = weight.data.cols();
  const int64_t length = ids.data.cols();
  check_shapes(kBackward);
  // Checked again because the ids are reread here as row offsets into weight.grad.
  require_ids(ids, weight.data.rows(), kBackward);
  require_shape(*out_, ids.data.rows(), length * width, kBackward, "output");
  require_grad_shape(*out_, kBackward, "output");
  if (weight.requires_grad) require_grad_shape(weight, kBackward, "weight");
  if (positions_learn) require_grad_shape(*positions_, kBackward, "position table");
  if (weight.requires_grad) weight.settle_grad();
  if (positions_learn) positions_->settle_grad();
  for (int64_t k = 0; k < ids.data.size(); ++k) {
    const float* upstream = out_->grad.data() + k * width;
    if (weight.requires_grad) {
      float* row = weight.grad.data() + static_cast<int64_t>(ids.data.data()[k]) * width;
      // Must add, not assign: an id that occurs twice in the batch collects both blocks in the
      // same row.
      for (int64_t j = 0; j < width; ++j) row[j] += upstream[j];
    }
    if (positions_learn) {
      float* position = positions_->grad.data() + (k % length) * width;
      for (int64_t j = 0; j < width; ++j) position[j] += upstream[j];
    }
  }
}

// Lists the tables whether or not they require a gradient; the ids are left out as they receive
// none.
bool EmbeddingOp::gradient_targets(std::vector<Tensor*>& targets) const {
  targets.push_back(weight_);
  if (positions_ != nullptr) targets.push_back(positions_);
  return true;
}

}  // namespace varnik::autograd::ops
