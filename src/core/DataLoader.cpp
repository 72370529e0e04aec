/*
 * Serves batches by copying rows through an index table, so the dataset itself stays put. indices_
 * maps an original row to its epoch position and order_ is the inverse; whatever rewrites indices_
 * must run update_order() before rows are gathered again. cursor_ counts the rows already handed
 * out: reset() zeroes it and next_batch() advances it. A saved state is checked in full before it
 * is applied, and restore() first undoes the epoch order of the rows it is given.
 */
#include "core/DataLoader.h"

#include "autograd/ElementBlocks.h"
#include "autograd/Random.h"
#include "autograd/SeededGenerator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace varnik::core {
namespace {

// Row p of `to` (rows x from.cols) becomes row rows_from[p] of `from`.
void gather_rows(Matrix& to, const Matrix& from, const int32_t* rows_from, int64_t rows) {
  const int64_t cols = from.cols();
  to.resize(rows, cols);
  if (cols == 0) return;
  const float* source = from.data();
  float* destination = to.data();
  // Row p of the destination is written by the block that holds p alone and the source is only
  // read, so blocks can run at the same time without a lock.
  autograd::for_element_blocks(rows, autograd::min_light_rows(cols), [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      std::memcpy(destination + p * cols, source + rows_from[p] * cols, sizeof(float) * cols);
    }
  });
}

}  // namespace

DataLoader::DataLoader(Matrix X, Matrix y, uint64_t batch_size, bool shuffle, bool drop_last,
                       std::optional<uint32_t> seed)
    : DataLoader(std::move(X), std::move(y), batch_size, shuffle, drop_last,
                 autograd::SeededGenerator::for_seed(seed)) {
  // The first order is drawn here, so calling reset() before the first epoch draws a second one.
  // restore() uses the other constructor to avoid this draw.
  reset();
}

DataLoader::DataLoader(Matrix X, Matrix y, uint64_t batch_size, bool shuffle, bool drop_last,
                       std::unique_ptr<autograd::SeededGenerator> generator)
    : features_(std::move(X)),
      targets_(std::move(y)),
      batch_size_(batch_size),
      shuffle_(shuffle),
      drop_last_(drop_last),
      generator_(std::move(generator)) {
  // A batch of zero rows would never exhaust the loader.
  if (batch_size_ == 0) throw std::invalid_argument("DataLoader: batch_size must be at least 1, got 0");
  if (features_.rows() != targets_.rows()) throw std::runtime_error("Features and Targets must have same row count.");
  // Row numbers are kept as int32_t in indices_ and order_, which sets this limit.
  constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();
  if (features_.rows() > kMaxRows) {
    throw std::invalid_argument("DataLoader: X has " + std::to_string(features_.rows()) +
                                " rows, at most " + std::to_string(kMaxRows) + " are supported");
  }
  const auto n = static_cast<std::size_t>(features_.rows());
  indices_.resize(n);
  std::iota(indices_.begin(), indices_.end(), 0);
  order_ = indices_;
}

DataLoader::State DataLoader::state() const {
  return {indices_, cursor_, generator_ ? autograd::generator_state(generator_.get()) : std::string()};
}

std::unique_ptr<DataLoader> DataLoader::restore(Matrix X, Matrix y, uint64_t batch_size, bool shuffle, bool drop_last,
                                                State state) {
  // The seed is irrelevant: the generator takes the saved state.
  auto generator = state.generator.empty() ? nullptr : std::make_unique<autograd::SeededGenerator>(0);
  // Plain new, because std::make_unique cannot reach the private constructor.
  std::unique_ptr<DataLoader> loader(
      new DataLoader(std::move(X), std::move(y), batch_size, shuffle, drop_last, std::move(generator)));
  // The rows come in the saved epoch order: original row r is row indices[r].
  loader->check_state(state);
  // gather_rows does not check its indices, so check_state has to come first. With indices {2, 0,
  // 1}, given row 2 goes back to original row 0, row 0 to 1 and row 1 to 2.
  Matrix features;
  Matrix targets;
  gather_rows(features, loader->features_, state.indices.data(), loader->rows());
  gather_rows(targets, loader->targets_, state.indices.data(), loader->rows());
  loader->features_ = std::move(features);
  loader->targets_ = std::move(targets);
  loader->set_state(state);
  return loader;
}

void DataLoader::check_state(const State& state) const {
  const int64_t n = rows();
  std::vector<char> seen(static_cast<std::size_t>(n), 0);
  // n entries, all in range and none seen before, must be a permutation. For n = 3, {0, 2, 2}
  // fails at the last entry, where exchange returns the 1 left by the second.
  const bool permutation = static_cast<int64_t>(state.indices.size()) == n &&
                           std::all_of(state.indices.begin(), state.indices.end(), [&](int32_t i) {
                             return i >= 0 && i < n && std::exchange(seen[i], 1) == 0;
                           });
  // Without shuffling the rows never leave their own order.
  if (!permutation || (!shuffle_ && !std::is_sorted(state.indices.begin(), state.indices.end()))) {
    throw std::invalid_argument("DataLoader: the saved order is not one of this loader's " + std::to_string(n) +
                                " rows");
  }
  // A cursor equal to n is accepted: it stands for a finished epoch.
  if (state.cursor > static_cast<uint64_t>(n)) {
    throw std::invalid_argument("DataLoader: the saved position " + std::to_string(state.cursor) +
                                " lies past the " + std::to_string(n) + " rows");
  }
  if (state.generator.empty() != (generator_ == nullptr)) {
    throw std::invalid_argument(generator_ ? "DataLoader: the saved state has no generator state, but the loader "
                                             "was built with a seed"
                                           : "DataLoader: the saved state holds a generator state, but the loader "
                                             "was built without a seed");
  }
  // Parsed for its refusal alone, so that set_state finds an unreadable state before it changes
  // anything.
  if (generator_) autograd::parse_generator_state(state.generator);
}

void DataLoader::set_state(const State& state) {
  check_state(state);
  if (generator_) autograd::set_generator_state(state.generator, generator_.get());
  indices_ = state.indices;
  update_order();
  cursor_ = state.cursor;
}

void DataLoader::reset() {
  cursor_ = 0;
  // Fewer than two rows have a single order, so nothing is drawn and the generator does not
  // advance.
  if (shuffle_ && rows() >= 2) {
    shuffle_indices();
    update_order();
  }
}

// Forward Fisher-Yates: position i swaps with i + j, j drawn uniformly from 0..k
// (k = N - 1 - i) by taking the low bit_width(k) bits of one generator output and
// drawing again while the result exceeds k.
void DataLoader::shuffle_indices() {
  autograd::GeneratorLock lock(generator_.get());
  std::mt19937& generator = lock.engine();
  const std::size_t n = indices_.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto k = static_cast<uint32_t>(n - 1 - i);
    // With n = 6 and i = 0, k is 5 and the mask 7, so 6 and 7 are drawn again; a remainder would
    // favour small values instead. k stays below 2^31, which keeps the shift under 32.
    const uint32_t mask = (uint32_t{1} << std::bit_width(k)) - 1;
    uint32_t j = 0;
    do {
      j = static_cast<uint32_t>(generator()) & mask;
    } while (j > k);
    if (j != 0) std::swap(indices_[i], indices_[i + j]);
  }
}

// indices_ {2, 0, 1} gives order_ {1, 2, 0}: epoch row 0 is original row 1.
void DataLoader::update_order() {
  for (std::size_t r = 0; r < indices_.size(); ++r) order_[indices_[r]] = static_cast<int32_t>(r);
}

Matrix DataLoader::epoch_features() const {
  Matrix m;
  gather_rows(m, features_, order_.data(), rows());
  return m;
}

Matrix DataLoader::epoch_targets() const {
  Matrix m;
  gather_rows(m, targets_, order_.data(), rows());
  return m;
}

uint64_t DataLoader::batches_per_epoch() const {
  const auto n = static_cast<uint64_t>(rows());
  return drop_last_ ? n / batch_size_ : (n + batch_size_ - 1) / batch_size_;
}

bool DataLoader::has_next() const {
  // Unsigned, and sound because neither next_batch nor set_state lets cursor_ pass the row count.
  const auto remaining = static_cast<uint64_t>(rows()) - cursor_;
  return drop_last_ ? batch_size_ <= remaining : remaining > 0;
}

void DataLoader::next_batch(Matrix& features_out, Matrix& targets_out) {
  if (!has_next()) return;
  // Ten rows in batches of 4 come as 4, 4 and 2; with drop_last, has_next() already refuses the
  // final 2.
  const uint64_t n = std::min(static_cast<uint64_t>(rows()) - cursor_, batch_size_);
  const auto first = static_cast<int64_t>(cursor_);
  // Both copies read the same stretch of order_, which keeps each sample beside its target. The
  // cursor moves after both, so an exception while copying does not skip the batch.
  gather_rows(features_out, features_, order_.data() + first, static_cast<int64_t>(n));
  gather_rows(targets_out, targets_, order_.data() + first, static_cast<int64_t>(n));
  cursor_ += n;
}

}  // namespace varnik::core
