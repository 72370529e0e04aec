#pragma once
// Token embeddings: every row of L token ids (whole numbers stored as floats)
// becomes the L looked-up rows of "weight" side by side, N x (L * embedding_dim),
// plus row p of "position_weight" at token p when the layer has max_positions >= 1.
//
// Owns "weight" (num_embeddings x embedding_dim, standard normal) and, with
// max_positions, "position_weight" (max_positions x embedding_dim, also standard
// normal), drawn from the shared generator or, given a seed, from a generator of
// its own (weight first). One EmbeddingOp per forward; the recorded op points at
// the tensors, so the layer must outlive every tape that holds its ops.

#include "core/Layer.h"

#include <cstdint>
#include <optional>

namespace varnik::layers {

class EmbeddingLayer : public core::Layer {
 public:
  // Throws std::invalid_argument unless num_embeddings and embedding_dim are >= 1
  // and max_positions >= 0.
  EmbeddingLayer(int num_embeddings, int embedding_dim, int max_positions = 0,
                 std::optional<uint32_t> seed = std::nullopt);
  // Refuses ids that are not whole numbers in [0, num_embeddings), naming the id
  // and its row, and rows longer than max_positions when positions are learned.
  core::Tensor* forward(core::Tensor* input) override;
  std::vector<core::Tensor*> parameters() override;
  std::map<std::string, core::Tensor*> named_parameters() override;

  int num_embeddings() const { return static_cast<int>(weight_.data.rows()); }
  int embedding_dim() const { return embedding_dim_; }
  int max_positions() const { return max_positions_; }

 private:
  core::Tensor weight_;
  core::Tensor position_weight_;
  int embedding_dim_;
  int max_positions_;
};

}  // namespace varnik::layers
