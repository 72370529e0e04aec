#pragma once
// Dense row-major matrix of 32-bit floats.
//
// Element (i, j) lives at index i * cols + j. The storage is reference counted so
// that a NumPy view handed to Python can keep the exact buffer it points at alive
// after the matrix itself has been resized or destroyed; the matrix never shares
// its storage with another Matrix (copies are deep).
//
// Resizing keeps the storage when the element count is unchanged (the values are
// then read in the new shape) and otherwise replaces it with uninitialised
// storage. Sizes that cannot be represented throw std::bad_alloc.

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

namespace varnik::autograd {

using RowMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Eigen views of row-major float storage, for whole matrices and for blocks of them.
using MatrixMap = Eigen::Map<RowMatrixXf, Eigen::Unaligned>;
using ConstMatrixMap = Eigen::Map<const RowMatrixXf, Eigen::Unaligned>;

class Matrix {
 public:
  Matrix() = default;
  // Uninitialised rows x cols matrix.
  Matrix(int64_t rows, int64_t cols);
  static Matrix zeros(int64_t rows, int64_t cols);

  Matrix(const Matrix& other);
  Matrix& operator=(const Matrix& other);
  // Moving takes over the storage and leaves the source empty (0 x 0).
  Matrix(Matrix&& other) noexcept;
  Matrix& operator=(Matrix&& other) noexcept;
  ~Matrix() = default;

  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }
  int64_t size() const { return rows_ * cols_; }
  bool has_shape(int64_t rows, int64_t cols) const { return rows_ == rows && cols_ == cols; }
  bool same_shape(const Matrix& other) const { return has_shape(other.rows_, other.cols_); }

  float* data() { return storage_.get(); }
  const float* data() const { return storage_.get(); }
  float& operator()(int64_t i, int64_t j) { return storage_.get()[i * cols_ + j]; }
  float operator()(int64_t i, int64_t j) const { return storage_.get()[i * cols_ + j]; }

  MatrixMap map() { return MatrixMap(storage_.get(), rows_, cols_); }
  ConstMatrixMap map() const { return ConstMatrixMap(storage_.get(), rows_, cols_); }

  // Keeps the current storage when the element count is unchanged; otherwise the
  // old storage is released first and, should the new allocation fail, the matrix
  // is left empty (0 x 0) before std::bad_alloc propagates.
  void resize(int64_t rows, int64_t cols);
  void set_zero();
  // Resize to the source's shape (by the rule above) and copy its values.
  void assign(const float* values, int64_t rows, int64_t cols);

  // The reference-counted buffer, for views that must outlive a reallocation.
  const std::shared_ptr<float>& storage() const { return storage_; }

 private:
  std::shared_ptr<float> storage_;
  int64_t rows_ = 0;
  int64_t cols_ = 0;
};

// rows * cols as an element count; throws std::bad_alloc when it is negative,
// overflows a signed 64-bit integer or needs more than 2^62 - 1 elements.
int64_t checked_element_count(int64_t rows, int64_t cols);

// "rows x cols", the form every shape takes in an error message.
std::string shape_text(int64_t rows, int64_t cols);
std::string shape_text(const Matrix& m);

}  // namespace varnik::autograd
