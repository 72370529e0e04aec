/*
 * Owns the float buffers behind Matrix and keeps the recorded shape in step with the storage.
 * Construction and resizing pass through checked_element_count and then, when a new buffer is
 * needed, allocate; copying builds on these two. An empty matrix has null storage, so the memory
 * calls here are guarded by size() > 0.
 */
#include "autograd/Matrix.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace varnik::autograd {
namespace {

// 64-byte alignment lets BLAS and vectorised loops start on a cache line.
constexpr std::size_t kAlignment = 64;

std::shared_ptr<float> allocate(int64_t count) {
  if (count == 0) return nullptr;
  // Rounding up to the alignment must not wrap: near 2^62 elements the byte count
  // is within one alignment step of the largest size_t.
  constexpr auto kMaxBytes = std::numeric_limits<std::size_t>::max() / kAlignment * kAlignment;
  if (static_cast<std::size_t>(count) > kMaxBytes / sizeof(float)) throw std::bad_alloc();
  std::size_t bytes = static_cast<std::size_t>(count) * sizeof(float);
  // aligned_alloc is given a multiple of the alignment: 15 floats take 60 bytes and become 64, 17
  // take 68 and become 128.
  bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  void* raw = std::aligned_alloc(kAlignment, bytes);
  if (raw == nullptr) throw std::bad_alloc();
  // If the control block cannot be allocated, shared_ptr frees raw and rethrows.
  return std::shared_ptr<float>(static_cast<float*>(raw), [](float* p) { std::free(p); });
}

}  // namespace

int64_t checked_element_count(int64_t rows, int64_t cols) {
  if (rows < 0 || cols < 0) {
    throw std::invalid_argument("Matrix: negative size " + shape_text(rows, cols));
  }
  // Handled before the division below, which would otherwise divide by zero when cols is 0.
  if (rows == 0 || cols == 0) return 0;
  constexpr int64_t kMaxElements = (int64_t{1} << 62) - 1;
  // Dividing the limit tests for overflow without performing the multiplication, which would be
  // undefined behaviour if it overflowed.
  if (rows > std::numeric_limits<int64_t>::max() / cols) throw std::bad_alloc();
  const int64_t count = rows * cols;
  if (count > kMaxElements) throw std::bad_alloc();
  return count;
}

Matrix::Matrix(int64_t rows, int64_t cols) {
  storage_ = allocate(checked_element_count(rows, cols));
  rows_ = rows;
  cols_ = cols;
}

Matrix Matrix::zeros(int64_t rows, int64_t cols) {
  Matrix m(rows, cols);
  m.set_zero();
  return m;
}

Matrix::Matrix(const Matrix& other) : Matrix(other.rows_, other.cols_) {
  if (size() > 0) std::memcpy(data(), other.data(), sizeof(float) * size());
}

Matrix& Matrix::operator=(const Matrix& other) {
  if (this != &other) assign(other.data(), other.rows_, other.cols_);
  return *this;
}

Matrix::Matrix(Matrix&& other) noexcept
    : storage_(std::move(other.storage_)), rows_(other.rows_), cols_(other.cols_) {
  // The source's storage is now null, so its sizes must drop to zero or size() would promise
  // elements that do not exist.
  other.rows_ = 0;
  other.cols_ = 0;
}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    rows_ = other.rows_;
    cols_ = other.cols_;
    other.storage_.reset();
    other.rows_ = 0;
    other.cols_ = 0;
  }
  return *this;
}

void Matrix::resize(int64_t rows, int64_t cols) {
  // Runs before anything is modified, so a size refused here leaves the matrix as it was.
  const int64_t count = checked_element_count(rows, cols);
  // Going from 2 x 6 to 3 x 4 keeps all 12 values in place and changes only how they are indexed.
  if (count == size()) {
    rows_ = rows;
    cols_ = cols;
    return;
  }
  // Dropping the old buffer first avoids holding both at once, unless a view still shares it. The
  // zeroed sizes keep the matrix consistent if allocate throws.
  storage_.reset();
  rows_ = 0;
  cols_ = 0;
  storage_ = allocate(count);
  rows_ = rows;
  cols_ = cols;
}

void Matrix::set_zero() {
  if (size() > 0) std::memset(data(), 0, sizeof(float) * size());
}

void Matrix::assign(const float* values, int64_t rows, int64_t cols) {
  resize(rows, cols);
  // memmove permits values to overlap this matrix's own buffer, which survives when the count is
  // unchanged. When the count changes, resize releases that buffer, so values must then point to
  // memory that something else keeps alive.
  if (size() > 0) std::memmove(data(), values, sizeof(float) * size());
}

std::string shape_text(int64_t rows, int64_t cols) { return std::to_string(rows) + " x " + std::to_string(cols); }

std::string shape_text(const Matrix& m) { return shape_text(m.rows(), m.cols()); }

}  // namespace varnik::autograd
