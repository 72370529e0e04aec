#pragma once
// Scaled dot-product self-attention over the heads of projected tokens:
//   per sample n and head h, with Q, K, V the head's L x d blocks of its rows,
//   P = softmax(Q K^T / sqrt(d)) row by row, out block = P V,
// where causal attention gives token i weight 0 on every token j > i.
//
// Shapes: qkv (N * L) x (3 * E), the columns of every token q | k | v, each split
// into H heads of d = E / H columns; out (N * L) x E, the heads side by side.
// Every product is one per sample and head, on strided blocks of qkv and out:
// nothing is copied out. forward keeps P (N * H * L x L, scratch kept between
// calls) for backward, which fuses the softmax's adjoint into one pass per row:
//   dV += P^T dO,  dS = P * (dO V^T - rowsum(P * dO V^T)) / sqrt(d),
//   dQ += dS K,  dK += dS^T Q.
// The softmax's exponentials are VectorMath's vector_exp and its row sums eight
// interleaved partial sums, so that its loops vectorize; a causal row's loops stop
// at its last visible token.
// The samples are cut into one block per engine thread on the WorkerPool; every
// sample's arithmetic is the same whatever the cut, so the result does not depend
// on the thread count. The op holds non-owning pointers to tensors that must
// outlive it. Shapes are checked at every call; with unchanged shapes nothing is
// allocated.

#include "autograd/Matrix.h"
#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <cstdint>
#include <vector>

namespace varnik::autograd::ops {

class AttentionOp : public Op {
 public:
  AttentionOp(Tensor* qkv, Tensor* out, int64_t length, int64_t heads, bool causal)
      : qkv_(qkv), out_(out), length_(length), heads_(heads), causal_(causal) {}
  void forward() override;
  void backward() override;
  // qkv: its gradient is assigned, every block of it, when the tape left it unwritten.
  bool gradient_targets(std::vector<Tensor*>& targets) const override;

  // What an exporter reads of the recorded op.
  Tensor* input() const { return qkv_; }
  Tensor* output() const { return out_; }
  int64_t length() const { return length_; }
  int64_t heads() const { return heads_; }
  bool causal() const { return causal_; }

 private:
  // The number of samples in qkv, after checking the shapes the op relies on.
  int64_t checked_samples(const char* where) const;
  void forward_sample(int64_t n);
  void backward_sample(int64_t n, bool assign);

  Tensor* qkv_;
  Tensor* out_;
  int64_t length_;
  int64_t heads_;
  bool causal_;
  // The attention weights of the last forward, then (in backward) the scores'
  // gradient: one L x L block per sample and head.
  Matrix probabilities_;
  Matrix score_grads_;
};

}  // namespace varnik::autograd::ops
