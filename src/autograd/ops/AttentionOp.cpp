/*
 * Computes multi-head self-attention and its gradient directly on strided views of the projected
 * tokens. forward validates the shapes, sizes the output and the weight storage, then runs the
 * samples in parallel; backward needs the weights that forward left in probabilities_ and builds
 * the score gradients in score_grads_. Samples share no written memory, because each one works at
 * its own offsets in the tensors and in both scratch matrices. Resizing and the unwritten-gradient
 * decision therefore happen before the parallel part starts.
 */
#include "autograd/ops/AttentionOp.h"

#include "autograd/EngineThreads.h"
#include "autograd/Vectorize.h"
#include "autograd/WorkerPool.h"
#include "autograd/ops/LaneSum.h"
#include "autograd/ops/OpChecks.h"
#include "autograd/ops/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {

namespace {

constexpr const char* kForward = "AttentionOp.forward";
constexpr const char* kBackward = "AttentionOp.backward";

using Stride = Eigen::OuterStride<>;
using Block = Eigen::Map<RowMatrixXf, Eigen::Unaligned, Stride>;
using ConstBlock = Eigen::Map<const RowMatrixXf, Eigen::Unaligned, Stride>;

// Runs work(n) for every sample, in one block of samples per engine thread.
template <class Work>
void for_each_sample(int64_t samples, Work&& work) {
  const int blocks = static_cast<int>(std::min<int64_t>(engine_threads(), samples));
  if (blocks <= 1) {
    for (int64_t n = 0; n < samples; ++n) work(n);
    return;
  }
  WorkerPool::run(blocks, blocks, [&](int b) {
    // Multiplying before dividing spreads the remainder without gaps or overlap: 10 samples in 4
    // blocks give 0-2, 2-5, 5-7 and 7-10, ends excluded.
    const int64_t begin = samples * b / blocks;
    const int64_t end = samples * (b + 1) / blocks;
    for (int64_t n = begin; n < end; ++n) work(n);
  });
}

// row[0 .. seen) = softmax(scale * row[0 .. seen)), row[seen .. len) = 0.
OSTREL_VECTOR_CLONES void softmax_row(float* __restrict row, int64_t seen, int64_t len, float scale) {
  // Reads row[0] unconditionally, so seen must be at least 1; the callers pass i + 1 or the full
  // length.
  float top = row[0] * scale;
  for (int64_t j = 0; j < seen; ++j) {
    row[j] *= scale;
    top = std::max(top, row[j]);
  }
  // Subtracting the largest score makes the top exponent 0, so large scores cannot overflow.
  // Scaled scores 1000 and 999 become 0 and -1, giving weights of about 0.73 and 0.27.
  for (int64_t j = 0; j < seen; ++j) row[j] = vector_exp(row[j] - top);
  const float inv = 1.0f / lane_sum(seen, [row](int64_t j) { return row[j]; });
  for (int64_t j = 0; j < seen; ++j) row[j] *= inv;
  // The later product with v reads the whole row, so raw scores left past seen would leak hidden
  // tokens into the output.
  std::fill(row + seen, row + len, 0.0f);
}

// The softmax's adjoint for one row of weights p, with the scores' scale folded
// in: d = scale * p * (d - <p, d>). Weights past `seen` are 0, so are their terms.
OSTREL_VECTOR_CLONES void softmax_adjoint_row(const float* __restrict p, float* __restrict d, int64_t seen,
                                              int64_t len, float scale) {
  // The dot product has to be complete before the loop below overwrites d. With p = (0.5, 0.5), d
  // = (2, 0) and scale 1 it is 1, and d becomes (0.5, -0.5).
  const float dot = lane_sum(seen, [p, d](int64_t j) { return p[j] * d[j]; });
  for (int64_t j = 0; j < seen; ++j) d[j] = scale * p[j] * (d[j] - dot);
  std::fill(d + seen, d + len, 0.0f);
}

}  // namespace

int64_t AttentionOp::checked_samples(const char* where) const {
  const int64_t cols = qkv_->data.cols();
  const int64_t rows = qkv_->data.rows();
  // Zero columns pass the remainder test, so they are refused separately; they would make the head
  // depth 0 and the scale a division by zero.
  if (cols % (3 * heads_) != 0 || cols == 0) {
    throw std::invalid_argument(std::string(where) + ": projected tokens have " + std::to_string(cols) +
                                " columns, expected a positive multiple of 3 * " + std::to_string(heads_));
  }
  if (rows % length_ != 0) {
    throw std::invalid_argument(std::string(where) + ": " + std::to_string(rows) +
                                " projected tokens do not make whole sequences of " + std::to_string(length_));
  }
  return rows / length_;
}

void AttentionOp::forward() {
  const int64_t samples = checked_samples(kForward);
  prepare_output(*out_, qkv_->data.rows(), qkv_->data.cols() / 3);
  if (!probabilities_.has_shape(samples * heads_ * length_, length_)) {
    probabilities_.resize(samples * heads_ * length_, length_);
  }
  for_each_sample(samples, [this](int64_t n) { forward_sample(n); });
}

void AttentionOp::forward_sample(int64_t n) {
  const int64_t embed = qkv_->data.cols() / 3;
  const int64_t depth = embed / heads_;
  const int64_t len = length_;
  const float scale = 1.0f / std::sqrt(static_cast<float>(depth));
  const float* tokens = qkv_->data.data() + n * len * 3 * embed;
  float* out = out_->data.data() + n * len * embed;
  for (int64_t h = 0; h < heads_; ++h) {
    // One row holds q, k and v in turn, and the stride steps to the next token. With embed 4 and 2
    // heads, head 1 reads columns 2-3, 6-7 and 10-11.
    const ConstBlock q(tokens + h * depth, len, depth, Stride(3 * embed));
    const ConstBlock k(tokens + embed + h * depth, len, depth, Stride(3 * embed));
    const ConstBlock v(tokens + 2 * embed + h * depth, len, depth, Stride(3 * embed));
    // Blocks are ordered by sample, then head: with 2 heads and length 3, sample 1 head 0 starts
    // at 2 * 9 = 18.
    MatrixMap p(probabilities_.data() + (n * heads_ + h) * len * len, len, len);
    p.noalias() = q * k.transpose();
    for (int64_t i = 0; i < len; ++i) softmax_row(p.data() + i * len, causal_ ? i + 1 : len, len, scale);
    Block o(out + h * depth, len, depth, Stride(embed));
    o.noalias() = p * v;
  }
}

void AttentionOp::backward() {
  Tensor& qkv = *qkv_;
  if (!qkv.requires_grad) return;
  const int64_t samples = checked_samples(kBackward);
  require_shape(*out_, qkv.data.rows(), qkv.data.cols() / 3, kBackward, "output");
  require_grad_shape(*out_, kBackward, "output");
  require_grad_shape(qkv, kBackward, "projected tokens");
  // The stored weights must match the current batch, since the offsets in backward_sample index
  // them by sample and head.
  if (!probabilities_.has_shape(samples * heads_ * length_, length_)) {
    throw std::invalid_argument(std::string(kBackward) + ": " + std::to_string(samples) +
                                " samples, but the last forward saw " +
                                std::to_string(probabilities_.rows() / (heads_ * length_)));
  }
  if (!score_grads_.same_shape(probabilities_)) score_grads_.resize(probabilities_.rows(), length_);
  // Asked once for the whole tensor, because taking the mark changes what a later call would
  // answer; every sample must get the same decision.
  const bool assign = qkv.take_unwritten();
  for_each_sample(samples, [this, assign](int64_t n) { backward_sample(n, assign); });
}

bool AttentionOp::gradient_targets(std::vector<Tensor*>& targets) const {
  targets.push_back(qkv_);
  return true;
}

void AttentionOp::backward_sample(int64_t n, bool assign) {
  const int64_t embed = qkv_->data.cols() / 3;
  const int64_t depth = embed / heads_;
  const int64_t len = length_;
  const int64_t stride = 3 * embed;
  const float scale = 1.0f / std::sqrt(static_cast<float>(depth));
  const float* tokens = qkv_->data.data() + n * len * stride;
  float* grads = qkv_->grad.data() + n * len * stride;
  const float* out_grad = out_->grad.data() + n * len * embed;
  for (int64_t h = 0; h < heads_; ++h) {
    const int64_t head = h * depth;
    const ConstBlock q(tokens + head, len, depth, Stride(stride));
    const ConstBlock k(tokens + embed + head, len, depth, Stride(stride));
    const ConstBlock v(tokens + 2 * embed + head, len, depth, Stride(stride));
    const ConstBlock d_out(out_grad + head, len, depth, Stride(embed));
    const int64_t offset = (n * heads_ + h) * len * len;
    const ConstMatrixMap p(probabilities_.data() + offset, len, len);
    MatrixMap ds(score_grads_.data() + offset, len, len);
    Block dv(grads + 2 * embed + head, len, depth, Stride(stride));
    // Assigning is enough on a first write because the q, k and v blocks of all heads and samples
    // together cover every column and row of the gradient.
    if (assign) {
      dv.noalias() = p.transpose() * d_out;
    } else {
      dv.noalias() += p.transpose() * d_out;
    }
    // Scratch, so it is overwritten whatever assign says. It first holds the gradient with respect
    // to the weights, and the loop below turns it in place into that of the unscaled scores.
    ds.noalias() = d_out * v.transpose();
    for (int64_t i = 0; i < len; ++i) {
      softmax_adjoint_row(p.data() + i * len, ds.data() + i * len, causal_ ? i + 1 : len, len, scale);
    }
    Block dq(grads + head, len, depth, Stride(stride));
    Block dk(grads + embed + head, len, depth, Stride(stride));
    // These products need the finished score gradient, so they follow the adjoint loop; the scale
    // is already in ds and is not applied again.
    if (assign) {
      dq.noalias() = ds * k;
      dk.noalias() = ds.transpose() * q;
    } else {
      dq.noalias() += ds * k;
      dk.noalias() += ds.transpose() * q;
    }
  }
}

}  // namespace varnik::autograd::ops
