#pragma once
// Multi-head self-attention over rows of L tokens of width embed_dim:
//   [q | k | v] = x W_in + b_in,  per head: softmax(q k^T / sqrt(d)) v,
//   out = [heads side by side] W_out + b_out,
// with d = embed_dim / num_heads; causal attention lets token i see tokens 0 ... i.
//
// forward takes N x (L * embed_dim) and returns N x (L * embed_dim). L is taken
// from the columns at the first forward; later inputs must have as many. The
// records are a ReshapeOp to one token per row, the in-projection's MatMulOp and
// AddBiasOp, one AttentionOp, the out-projection's two ops and a ReshapeOp back.
//
// Owns "in_proj.weight" (embed_dim x 3 * embed_dim, columns q | k | v),
// "in_proj.bias" (1 x 3 * embed_dim), "out_proj.weight" (embed_dim x embed_dim)
// and "out_proj.bias" (1 x embed_dim): the weights Glorot-style uniform, as a
// DenseLayer's, the biases zero. Given a seed s, the in-projection draws from a
// generator seeded with s and the out-projection from one seeded with s + 1.
// The recorded ops point at the tensors, so the layer must outlive every tape
// that holds its ops.

#include "core/Layer.h"
#include "layers/DenseLayer.h"

#include <cstdint>
#include <optional>

namespace varnik::layers {

class MultiHeadAttentionLayer : public core::Layer {
 public:
  // Throws std::invalid_argument unless embed_dim and num_heads are >= 1,
  // num_heads divides embed_dim and length >= 0. A length other than 0 fixes the
  // tokens per row as a first forward would (a copy of a layer that has run).
  MultiHeadAttentionLayer(int embed_dim, int num_heads, bool causal = false,
                          std::optional<uint32_t> seed = std::nullopt, int64_t length = 0);
  core::Tensor* forward(core::Tensor* input) override;
  std::vector<core::Tensor*> parameters() override;
  std::map<std::string, core::Tensor*> named_parameters() override;

  int embed_dim() const { return embed_dim_; }
  int num_heads() const { return num_heads_; }
  bool causal() const { return causal_; }
  // Tokens per row, 0 before the first forward.
  int64_t length() const { return length_; }

 private:
  int embed_dim_;
  int num_heads_;
  bool causal_;
  int64_t length_ = 0;
  DenseLayer in_proj_;
  DenseLayer out_proj_;
};

}  // namespace varnik::layers
