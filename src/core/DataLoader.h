#pragma once
// Mini-batches over an in-memory dataset: features X (N x F) and targets y (N x T),
// one sample per row.
//
// The loader owns one copy of X and y, in the order they came. At every reset
// with shuffling on it draws the epoch's order (from the shared generator or,
// given a seed, from a generator of the loader's own seeded with it; the
// permutation carries over from epoch to epoch), and a batch gathers its rows in
// that order into the caller's matrices, whose storage is reused while the batch
// shape is unchanged. The data itself never moves: a reset costs the shuffle of
// the indices alone, and the memory stays at one copy of the data and 8 bytes per
// row. Only the last batch of an epoch can be short; with drop_last it is
// withheld. A large batch is copied in blocks of rows on the engine threads.
//
// state() and restore() carry where the loader stands (the permutation, the
// cursor and its own generator's state; a copy's rows go in the epoch's order) so
// that a copy, or a resumed run, yields exactly the batches the original would have.
//
// Construction refuses batch_size 0 and more than 2^31 - 1 rows (std::invalid_argument)
// and X and y with different row counts (std::runtime_error). Exclusively owned by
// Python; JITGraph borrows it by reference. Not for use by two threads at once.

#include "autograd/Matrix.h"
#include "autograd/SeededGenerator.h"
#include "core/UseCount.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnik::core {

using autograd::Matrix;

class DataLoader {
 public:
  // Which engine calls use it now (ExclusiveUse).
  UseCount engine_use;

  DataLoader(Matrix X, Matrix y, uint64_t batch_size, bool shuffle, bool drop_last,
             std::optional<uint32_t> seed = std::nullopt);

  // Where iteration stands. generator is its own generator's state, empty for a
  // loader that draws from the shared generator.
  struct State {
    std::vector<int32_t> indices;
    uint64_t cursor = 0;
    std::string generator;
  };
  State state() const;
  // A loader over X and y given in `state`'s epoch order (as epoch_features and
  // epoch_targets give them), standing where `state` says: the constructor's checks, and std::invalid_argument for indices that are
  // not a permutation of the rows, a cursor past the end or an unreadable generator
  // state. Draws nothing.
  static std::unique_ptr<DataLoader> restore(Matrix X, Matrix y, uint64_t batch_size, bool shuffle, bool drop_last,
                                             State state);
  // Refuses (std::invalid_argument) a state this loader cannot take: indices that
  // are not a permutation of its rows (or, without shuffling, not their own order),
  // a cursor past the end, a generator state where it has no generator of its own
  // or none where it has one, or one the engine cannot read.
  void check_state(const State& state) const;
  // Takes `state`'s order and puts the loader where `state` stands, after
  // check_state; a refused state changes nothing.
  void set_state(const State& state);

  // Rewinds to the first batch and, with shuffling on, reorders the rows.
  void reset();
  bool has_next() const;
  // Copies the next batch into features_out and targets_out (resizing them only if
  // their shape differs) and advances; does nothing once no batch remains.
  void next_batch(Matrix& features_out, Matrix& targets_out);

  int64_t rows() const { return features_.rows(); }
  // Batches in one pass: rounded down with drop_last, up without.
  uint64_t batches_per_epoch() const;
  int64_t feature_cols() const { return features_.cols(); }
  int64_t target_cols() const { return targets_.cols(); }
  uint64_t batch_size() const { return batch_size_; }
  bool shuffles() const { return shuffle_; }
  bool drops_last() const { return drop_last_; }
  // The rows as they came.
  const Matrix& features() const { return features_; }
  const Matrix& targets() const { return targets_; }
  // Copies of the rows in the current epoch's order.
  Matrix epoch_features() const;
  Matrix epoch_targets() const;

 private:
  // The checks and fields of the constructor, without the first reset.
  DataLoader(Matrix X, Matrix y, uint64_t batch_size, bool shuffle, bool drop_last,
             std::unique_ptr<autograd::SeededGenerator> generator);
  void shuffle_indices();
  // order_ from indices_.
  void update_order();

  // The rows as they came: original row r is epoch row indices_[r].
  Matrix features_;
  Matrix targets_;
  uint64_t batch_size_;
  bool shuffle_;
  bool drop_last_;
  std::vector<int32_t> indices_;
  // The inverse of indices_: epoch row p is original row order_[p].
  std::vector<int32_t> order_;
  uint64_t cursor_ = 0;
  // Null: the shared generator.
  std::unique_ptr<autograd::SeededGenerator> generator_;
};

}  // namespace varnik::core
