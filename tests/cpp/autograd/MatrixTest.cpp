/*
 * Pins down how Matrix manages its storage: when a resize keeps the buffer, what copies and moves
 * leave behind, how impossible sizes fail and how shared storage survives.
 */
#include "autograd/Matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

using varnik::autograd::Matrix;

// Both shapes hold six values, so the buffer stays and is read with the new width: (2, 1) is index
// 2 * 2 + 1 = 5.
TEST(Matrix, ResizeKeepsStorageWhenCountIsUnchanged) {
  Matrix m(2, 3);
  for (int k = 0; k < 6; ++k) m.data()[k] = static_cast<float>(k);
  const float* before = m.data();
  m.resize(3, 2);
  EXPECT_EQ(m.data(), before);
  EXPECT_EQ(m(2, 1), 5.0f);
  m.resize(4, 4);
  EXPECT_EQ(m.rows(), 4);
  EXPECT_EQ(m.size(), 16);
}

TEST(Matrix, EmptyMatrixHasNoStorage) {
  Matrix m(0, 5);
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.cols(), 5);
}

TEST(Matrix, CopyIsDeepAndMoveEmptiesTheSource) {
  Matrix a = Matrix::zeros(2, 2);
  a(1, 1) = 4.0f;
  Matrix b = a;
  b(1, 1) = 1.0f;
  EXPECT_EQ(a(1, 1), 4.0f);
  Matrix c = std::move(a);
  EXPECT_EQ(c(1, 1), 4.0f);
  EXPECT_EQ(a.rows(), 0);
  EXPECT_EQ(a.cols(), 0);
  EXPECT_EQ(a.data(), nullptr);
}

// The first product overflows int64_t. The second, 2^62 elements, fits, but at four bytes each it
// needs 2^64 bytes.
TEST(Matrix, UnrepresentableSizesThrowBadAlloc) {
  const int64_t big = std::numeric_limits<int64_t>::max() / 2;
  EXPECT_THROW(Matrix(big, 3), std::bad_alloc);
  EXPECT_THROW(Matrix(int64_t{1} << 31, int64_t{1} << 31), std::bad_alloc);
  Matrix m(2, 2);
  EXPECT_THROW(m.resize(int64_t{1} << 40, int64_t{1} << 40), std::bad_alloc);
}

// Just below the element limit the byte count, rounded up to the alignment, would
// wrap around to a tiny allocation.
TEST(Matrix, ByteCountsNearTheElementLimitThrowBadAlloc) {
  // These counts take 2^64 - 4 and 2^64 - 60 bytes, which still fit in 64 bits before rounding.
  for (const int64_t count : {(int64_t{1} << 62) - 1, (int64_t{1} << 62) - 15}) {
    EXPECT_THROW(Matrix(1, count), std::bad_alloc) << count;
    EXPECT_THROW(Matrix::zeros(count, 1), std::bad_alloc) << count;
  }
}

// Two failures with different outcomes: 2^62 elements are refused before the old contents are
// touched, while 2^60 elements have a representable byte count, so the allocation itself fails and
// leaves the matrix empty.
TEST(Matrix, UnrepresentableResizeKeepsMatrixAndFailedAllocationEmptiesIt) {
  Matrix m(2, 2);
  EXPECT_THROW(m.resize(int64_t{1} << 31, int64_t{1} << 31), std::bad_alloc);
  EXPECT_EQ(m.size(), 4);
  EXPECT_THROW(m.resize(int64_t{1} << 40, int64_t{1} << 20), std::bad_alloc);
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(m.data(), nullptr);
}

TEST(Matrix, NegativeSizesAreRefused) {
  EXPECT_THROW(Matrix(-1, 2), std::invalid_argument);
}

// After the resize the matrix has dropped its share of the old buffer, so kept is the sole owner
// and index 3, its last element, can still be written.
TEST(Matrix, StorageOutlivesReallocationWhileShared) {
  Matrix m = Matrix::zeros(2, 2);
  std::shared_ptr<float> kept = m.storage();
  m.resize(10, 10);
  kept.get()[3] = 1.0f;  // still valid memory
  EXPECT_EQ(kept.use_count(), 1);
}
