#include "autograd/Product.h"

#include "autograd/EngineThreads.h"
#include "autograd/WorkerPool.h"

#include <algorithm>
#include <cstdint>

namespace varnik::autograd {
namespace {

// Waking a worker and handing it a block costs about as much as this many
// multiply-adds: smaller blocks stay with the products they belong to.
constexpr int64_t kMinWorkPerBlock = 1 << 20;
// Block edges fall on multiples of this, the widest tile the BLAS kernels use.
constexpr int64_t kBlockAlign = 16;

// How a destination of rows x cols is cut: `blocks` blocks of `size` rows (or
// columns), the last one possibly shorter.
struct Cut {
  bool by_rows = true;
  int64_t size = 0;
  int blocks = 1;
};

Cut cut_for(int64_t rows, int64_t cols, int64_t inner) {
  Cut cut;
  const int threads = engine_threads();
  if (threads == 1 || WorkerPool::inside_task()) return cut;
  cut.by_rows = rows >= cols;
  const int64_t length = cut.by_rows ? rows : cols;
  const int64_t wanted = std::min<int64_t>({threads, rows * cols * inner / kMinWorkPerBlock, length / kBlockAlign});
  if (wanted <= 1) return cut;
  const int64_t per_block = (length + wanted - 1) / wanted;
  cut.size = (per_block + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  cut.blocks = static_cast<int>((length + cut.size - 1) / cut.size);
  return cut;
}

// Runs block(first, count) for every block of the cut on the pool.
template <class Block>
void run_blocks(const Cut& cut, int64_t length, Block&& block) {
  WorkerPool::run(cut.blocks, cut.blocks, [&](int b) {
    const int64_t first = b * cut.size;
    const int64_t count = std::min(cut.size, length - first);
    SingleThreadedBlas serial;
    block(first, count);
  });
}

// dst = op(a) * op(b), op transposing a with a_transposed, b with b_transposed.
// A product that Eigen would hand to sgemm_ (both sides of dst above 1, inner
// dimension at least 1, r + c + k >= 20) is one sgemm_ call with beta = 0, which
// writes dst without reading it: Eigen would zero-fill dst first and accumulate
// with beta = 1, one more pass over dst for the same values. BLAS is
// column-major, so it computes dst^T = op(b)^T op(a)^T on the same row-major memory.
template <class Dst, class A, class B>
void assign(Dst&& dst, const A& a, const B& b, bool a_transposed, bool b_transposed) {
  const int64_t rows = dst.rows();
  const int64_t cols = dst.cols();
  const int64_t inner = a_transposed ? a.rows() : a.cols();
  if (rows < 2 || cols < 2 || inner < 1 || rows + cols + inner < 20) {
    if (a_transposed) {
      dst.noalias() = a.transpose() * b;
    } else if (b_transposed) {
      dst.noalias() = a * b.transpose();
    } else {
      dst.noalias() = a * b;
    }
    return;
  }
  const int m = static_cast<int>(cols);
  const int n = static_cast<int>(rows);
  const int k = static_cast<int>(inner);
  const int ldb = static_cast<int>(b.outerStride());
  const int lda = static_cast<int>(a.outerStride());
  const int ldc = static_cast<int>(dst.outerStride());
  const float one = 1.0f;
  const float zero = 0.0f;
  // A transposed operand's row-major memory is the operand read column-major:
  // the transpose flag says so.
  sgemm_(b_transposed ? "T" : "N", a_transposed ? "T" : "N", &m, &n, &k, &one, b.data(), &ldb, a.data(), &lda, &zero,
         dst.data(), &ldc);
}

// dst = op(a) * op(b), cut into blocks of dst's rows or columns on the pool:
// a block of rows reads the matching rows of op(a), a block of columns the
// matching columns of op(b).
void assign_cut(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b, bool a_transposed, bool b_transposed) {
  const Cut cut = cut_for(dst.rows(), dst.cols(), a_transposed ? a.rows() : a.cols());
  if (cut.blocks == 1) {
    SingleThreadedBlas serial;
    assign(dst, a, b, a_transposed, b_transposed);
  } else if (cut.by_rows) {
    run_blocks(cut, dst.rows(), [&](int64_t i, int64_t n) {
      assign(dst.middleRows(i, n), a_transposed ? a.block(0, i, a.rows(), n) : a.block(i, 0, n, a.cols()), b, a_transposed,
             b_transposed);
    });
  } else {
    run_blocks(cut, dst.cols(), [&](int64_t j, int64_t n) {
      assign(dst.middleCols(j, n), a, b_transposed ? b.block(j, 0, n, b.cols()) : b.block(0, j, b.rows(), n), a_transposed,
             b_transposed);
    });
  }
}

}  // namespace

void product_assign(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) { assign_cut(dst, a, b, false, false); }

void product_add_bt(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) {
  const Cut cut = cut_for(dst.rows(), dst.cols(), a.cols());
  if (cut.blocks == 1) {
    SingleThreadedBlas serial;
    dst.noalias() += a * b.transpose();
  } else if (cut.by_rows) {
    run_blocks(cut, dst.rows(),
               [&](int64_t i, int64_t n) { dst.middleRows(i, n).noalias() += a.middleRows(i, n) * b.transpose(); });
  } else {
    run_blocks(cut, dst.cols(),
               [&](int64_t j, int64_t n) { dst.middleCols(j, n).noalias() += a * b.middleRows(j, n).transpose(); });
  }
}

void product_assign_bt(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) { assign_cut(dst, a, b, false, true); }

void product_assign_at(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) { assign_cut(dst, a, b, true, false); }

void product_add_at(MatrixMap dst, ConstMatrixMap a, ConstMatrixMap b) {
  const Cut cut = cut_for(dst.rows(), dst.cols(), a.rows());
  if (cut.blocks == 1) {
    SingleThreadedBlas serial;
    dst.noalias() += a.transpose() * b;
  } else if (cut.by_rows) {
    run_blocks(cut, dst.rows(),
               [&](int64_t i, int64_t n) { dst.middleRows(i, n).noalias() += a.middleCols(i, n).transpose() * b; });
  } else {
    run_blocks(cut, dst.cols(),
               [&](int64_t j, int64_t n) { dst.middleCols(j, n).noalias() += a.transpose() * b.middleCols(j, n); });
  }
}

}  // namespace varnik::autograd
