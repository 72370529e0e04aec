#include "core/DataLoader.h"

#include "autograd/Random.h"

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

void copy_row(Matrix& to, int64_t to_row, const Matrix& from, int64_t from_row) {
  const int64_t cols = from.cols();
  if (cols > 0) std::memcpy(to.data() + to_row * cols, from.data() + from_row * cols, sizeof(float) * cols);
}

void copy_block(Matrix& to, const Matrix& from, int64_t first_row, int64_t rows) {
  const int64_t cols = from.cols();
  to.resize(rows, cols);
  if (rows > 0 && cols > 0) std::memcpy(to.data(), from.data() + first_row * cols, sizeof(float) * rows * cols);
}

}  // namespace

DataLoader::DataLoader(Matrix X, Matrix y, uint64_t batch_size, bool shuffle, bool drop_last,
                       std::optional<uint32_t> seed)
    : features_(std::move(X)),
      targets_(std::move(y)),
      batch_size_(batch_size),
      shuffle_(shuffle),
      drop_last_(drop_last),
      generator_(autograd::SeededGenerator::for_seed(seed)) {
  // A batch of zero rows would never exhaust the loader.
  if (batch_size_ == 0) throw std::invalid_argument("DataLoader: batch_size must be at least 1, got 0");
  if (features_.rows() != targets_.rows()) throw std::runtime_error("Features and Targets must have same row count.");
  constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();
  if (features_.rows() > kMaxRows) {
    throw std::invalid_argument("DataLoader: X has " + std::to_string(features_.rows()) +
                                " rows, at most " + std::to_string(kMaxRows) + " are supported");
  }
  indices_.resize(static_cast<std::size_t>(features_.rows()));
  std::iota(indices_.begin(), indices_.end(), 0);
  reset();
}

void DataLoader::reset() {
  cursor_ = 0;
  if (shuffle_ && rows() > 0) {
    if (rows() >= 2) shuffle_indices();
    scatter_rows();
  } else {
    epoch_features_ = features_;
    epoch_targets_ = targets_;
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
    const uint32_t mask = (uint32_t{1} << std::bit_width(k)) - 1;
    uint32_t j = 0;
    do {
      j = static_cast<uint32_t>(generator()) & mask;
    } while (j > k);
    if (j != 0) std::swap(indices_[i], indices_[i + j]);
  }
}

void DataLoader::scatter_rows() {
  epoch_features_.resize(features_.rows(), features_.cols());
  epoch_targets_.resize(targets_.rows(), targets_.cols());
  for (int64_t i = 0; i < rows(); ++i) {
    copy_row(epoch_features_, indices_[i], features_, i);
    copy_row(epoch_targets_, indices_[i], targets_, i);
  }
}

uint64_t DataLoader::batches_per_epoch() const {
  const auto n = static_cast<uint64_t>(rows());
  return drop_last_ ? n / batch_size_ : (n + batch_size_ - 1) / batch_size_;
}

bool DataLoader::has_next() const {
  const auto remaining = static_cast<uint64_t>(rows()) - cursor_;
  return drop_last_ ? batch_size_ <= remaining : remaining > 0;
}

void DataLoader::next_batch(Matrix& features_out, Matrix& targets_out) {
  if (!has_next()) return;
  const uint64_t n = std::min(static_cast<uint64_t>(rows()) - cursor_, batch_size_);
  const auto first = static_cast<int64_t>(cursor_);
  copy_block(features_out, epoch_features_, first, static_cast<int64_t>(n));
  copy_block(targets_out, epoch_targets_, first, static_cast<int64_t>(n));
  cursor_ += n;
}

}  // namespace varnik::core
