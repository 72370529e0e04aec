#pragma once
// Mini-batches over an in-memory dataset: features X (N x F) and targets y (N x T),
// one sample per row.
//
// The loader owns copies of X and y and, at every reset, lays their rows out in the
// epoch's order in a second pair of matrices (shuffled when shuffling is on, with
// the shared generator or, given a seed, with a generator of the loader's own
// seeded with it; the permutation carries over from epoch to epoch). A batch
// is then one contiguous block of rows copied into the caller's matrices, whose
// storage is reused while the batch shape is unchanged. Only the last batch of an
// epoch can be short; with drop_last it is withheld.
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
#include <vector>

namespace varnik::core {

using autograd::Matrix;

class DataLoader {
 public:
  // Which engine calls use it now (ExclusiveUse).
  UseCount engine_use;

  DataLoader(Matrix X, Matrix y, uint64_t batch_size, bool shuffle, bool drop_last,
             std::optional<uint32_t> seed = std::nullopt);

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

 private:
  void shuffle_indices();
  void scatter_rows();

  Matrix features_;
  Matrix targets_;
  Matrix epoch_features_;
  Matrix epoch_targets_;
  uint64_t batch_size_;
  bool shuffle_;
  bool drop_last_;
  std::vector<int32_t> indices_;
  uint64_t cursor_ = 0;
  // Null: the shared generator.
  std::unique_ptr<autograd::SeededGenerator> generator_;
};

}  // namespace varnik::core
