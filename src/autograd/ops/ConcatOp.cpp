/*
 * Copies the inputs' rows next to each other into one wide output, and on the way back adds the
 * matching column blocks of the output's gradient to the inputs. Both passes validate through
 * checked_columns first, then walk inputs_ with a running column offset, so the list order fixes
 * the layout.
 */
#include "autograd/ops/ConcatOp.h"

#include "autograd/ops/OpChecks.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace varnik::autograd::ops {

namespace {
constexpr const char* kForward = "ConcatOp.forward";
constexpr const char* kBackward = "ConcatOp.backward";
}  // namespace

ConcatOp::ConcatOp(std::vector<Tensor*> inputs, Tensor* out) : inputs_(std::move(inputs)), out_(out) {
  // The other methods take the row count from the first input, which needs a non-empty list.
  if (inputs_.empty()) throw std::invalid_argument("ConcatOp: needs at least one input");
}

int64_t ConcatOp::checked_columns(const char* where) const {
  const int64_t rows = inputs_.front()->data.rows();
  int64_t cols = 0;
  for (std::size_t k = 0; k < inputs_.size(); ++k) {
    const Tensor& input = *inputs_[k];
    if (input.data.rows() != rows) {
      throw std::invalid_argument(std::string(where) + ": input " + std::to_string(k) + " has " +
                                  std::to_string(input.data.rows()) + " rows, input 0 has " + std::to_string(rows));
    }
    cols += input.data.cols();
  }
  return cols;
}

void ConcatOp::forward() {
  const int64_t rows = inputs_.front()->data.rows();
  const int64_t cols = checked_columns(kForward);
  prepare_output(*out_, rows, cols);
  float* out = out_->data.data();
  int64_t offset = 0;
  for (const Tensor* input : inputs_) {
    const int64_t width = input->data.cols();
    const float* in = input->data.data();
    // With widths 2 and 3 a row has 5 columns, so row 1 of the second input lands at index 1 * 5 +
    // 2 = 7.
    for (int64_t i = 0; i < rows; ++i) std::copy_n(in + i * width, width, out + i * cols + offset);
    offset += width;
  }
}

void ConcatOp::backward() {
  const int64_t rows = inputs_.front()->data.rows();
  const int64_t cols = checked_columns(kBackward);
  require_shape(*out_, rows, cols, kBackward, "output");
  require_grad_shape(*out_, kBackward, "output");
  for (const Tensor* input : inputs_) {
    // All gradient shapes are checked before the first addition, so a mismatch throws with no
    // gradient half updated.
    if (input->requires_grad) require_grad_shape(*input, kBackward, "input");
  }
  const float* out_grad = out_->grad.data();
  int64_t offset = 0;
  for (Tensor* input : inputs_) {
    const int64_t width = input->data.cols();
    if (input->requires_grad) {
      float* grad = input->grad.data();
      for (int64_t i = 0; i < rows; ++i) {
        const float* block = out_grad + i * cols + offset;
        for (int64_t j = 0; j < width; ++j) grad[i * width + j] += block[j];
      }
    }
    // Advances for skipped inputs too; otherwise later inputs would read the wrong block.
    offset += width;
  }
}

}  // namespace varnik::autograd::ops
