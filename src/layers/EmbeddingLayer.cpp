/*
 * Builds the token table and an optional position table, and records an op that turns rows of ids
 * into rows of embeddings. The constructor checks the sizes, allocates both tables and fills them
 * from one generator. forward checks the ids and the row length before the tape allocates, and
 * max_positions_ decides throughout whether the position table takes part.
 */
#include "layers/EmbeddingLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/Random.h"
#include "autograd/ops/EmbeddingOp.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace varnik::layers {

using autograd::Matrix;
using autograd::Tensor;

namespace {

constexpr const char* kLayer = "EmbeddingLayer";

Matrix checked_table(int rows, int cols) {
  autograd::require_at_least(kLayer, "num_embeddings", rows, 1);
  autograd::require_at_least(kLayer, "embedding_dim", cols, 1);
  return Matrix(rows, cols);
}

// Zero is accepted and gives a table without rows, the state of a layer that learns no positions.
Matrix checked_positions(int max_positions, int cols) {
  autograd::require_at_least(kLayer, "max_positions", max_positions, 0);
  return Matrix(max_positions, cols);
}

}  // namespace

// weight_ is initialised first, so embedding_dim has been checked by the time position_weight_
// uses it as a column count.
EmbeddingLayer::EmbeddingLayer(int num_embeddings, int embedding_dim, int max_positions,
                               std::optional<uint32_t> seed)
    : weight_(checked_table(num_embeddings, embedding_dim), true, true),
      position_weight_(checked_positions(max_positions, embedding_dim), max_positions > 0, true),
      embedding_dim_(embedding_dim),
      max_positions_(max_positions) {
  const auto own = autograd::SeededGenerator::for_seed(seed);
  autograd::GeneratorLock lock(own.get());
  std::mt19937& generator = lock.engine();
  // The order matters: with weight filled first, a given seed yields the same token weights
  // whatever max_positions is. An empty position table draws nothing.
  for (Tensor* table : {&weight_, &position_weight_}) {
    float* w = table->data.data();
    for (int64_t k = 0; k < table->data.size(); ++k) w[k] = autograd::polar_normal(generator);
  }
}

Tensor* EmbeddingLayer::forward(Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  Tensor& ids = require_input(input, kLayer);
  autograd::ops::EmbeddingOp::require_ids(ids, weight_.data.rows(), "EmbeddingLayer.forward");
  // Shorter rows are fine: with max_positions 8, a row of 5 tokens uses positions 0 to 4, while a
  // row of 9 is refused.
  if (max_positions_ > 0 && ids.data.cols() > max_positions_) {
    throw std::invalid_argument("EmbeddingLayer.forward: rows of " + std::to_string(ids.data.cols()) +
                                " tokens exceed max_positions " + std::to_string(max_positions_));
  }
  Tensor* positions = max_positions_ > 0 ? &position_weight_ : nullptr;
  // The ids are left out because they only select rows; gradients go to the tables.
  const bool needs_grad = weight_.requires_grad || (positions != nullptr && positions->requires_grad);
  // Each token widens the row by embedding_dim_: 10 tokens of dimension 16 give 160 columns.
  Tensor* out = tape.alloc_tensor(autograd::arena_extent(ids.data.rows()),
                                  autograd::arena_extent(ids.data.cols() * embedding_dim_), needs_grad);
  tape.run_op(std::make_shared<autograd::ops::EmbeddingOp>(&ids, &weight_, positions, out));
  return out;
}

// An empty position table is not listed, so callers never meet a parameter without elements.
std::vector<Tensor*> EmbeddingLayer::parameters() {
  if (max_positions_ > 0) return {&weight_, &position_weight_};
  return {&weight_};
}

std::map<std::string, Tensor*> EmbeddingLayer::named_parameters() {
  if (max_positions_ > 0) return {{"position_weight", &position_weight_}, {"weight", &weight_}};
  return {{"weight", &weight_}};
}

}  // namespace varnik::layers
