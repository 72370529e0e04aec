#include "autograd/ops/Conv2dOp.h"

#include "autograd/EngineThreads.h"
#include "autograd/Product.h"
#include "autograd/Vectorize.h"
#include "autograd/WorkerPool.h"
#include "autograd/ops/OpChecks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {
namespace {

constexpr const char* kOp = "Conv2dOp";

ConstMatrixMap read_only(const Matrix& m) { return m.map(); }

// Image rows are short (tens of values): inline vector loops beat a library call
// per row. copy_row is one patch row of im2col at stride 1, add_row one image row
// of col2im.
OSTREL_VECTOR_CLONES void copy_row(float* __restrict dst, const float* __restrict src, int64_t count) {
  for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
}

OSTREL_VECTOR_CLONES void add_row(float* __restrict dst, const float* __restrict src, int64_t count) {
  for (int64_t i = 0; i < count; ++i) dst[i] += src[i];
}

// Samples [first, last) of block g when `count` samples are cut into `blocks`
// blocks of consecutive samples: the first count % blocks blocks take one more.
std::pair<int64_t, int64_t> static_block(int64_t count, int64_t blocks, int64_t g) {
  const int64_t size = count / blocks;
  const int64_t extra = count % blocks;
  const int64_t first = g * size + std::min(g, extra);
  return {first, first + size + (g < extra ? 1 : 0)};
}

}  // namespace

Conv2dOp::Conv2dOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, const Conv2dGeometry& geometry)
    : input_(input), weight_(weight), bias_(bias), out_(out), geometry_(geometry) {
  geometry_.check(kOp);
}

void Conv2dOp::check_operands() const {
  geometry_.require_input_columns(input_->data.cols(), kOp, "in_channels * in_h * in_w");
  require_shape(*weight_, geometry_.out_channels, geometry_.patch_length(), kOp, "weight");
  require_shape(*bias_, 1, geometry_.out_channels, kOp, "bias");
}

void Conv2dOp::forward() {
  check_operands();
  const int64_t samples = input_->data.rows();
  const int64_t positions = geometry_.positions();
  prepare_output(*out_, samples, geometry_.out_channels * positions);
  // An output without a gradient is never differentiated (inference): one patch
  // matrix per thread, reused sample after sample, stays in the cache where one
  // per sample would not.
  const bool keep_patches = out_->requires_grad;
  const int threads = threads_for(samples);
  columns_.resize(keep_patches ? static_cast<std::size_t>(samples) : 0);
  patch_scratch_.resize(keep_patches ? 0 : threads);
  for (Matrix& patches : columns_) patches.resize(geometry_.patch_length(), positions);
  for (Matrix& patches : patch_scratch_) patches.resize(geometry_.patch_length(), positions);

  // Each block of samples is one task; the products inside it stay on its thread.
  WorkerPool::run(threads, threads, [&](int block) {
    const auto [first, last] = static_block(samples, threads, block);
    for (int64_t n = first; n < last; ++n) {
      Matrix& patches = keep_patches ? columns_[n] : patch_scratch_[block];
      im2col(n, patches);
      MatrixMap y(out_->data.data() + n * geometry_.out_channels * positions, geometry_.out_channels, positions);
      product_assign(y, read_only(weight_->data), read_only(patches));
      const float* b = bias_->data.data();
      for (int64_t o = 0; o < geometry_.out_channels; ++o) y.row(o).array() += b[o];
    }
  });
}

// Waking a second thread and waiting for it costs about as much as a few hundred
// thousand multiply-adds, and far more when another process holds the core it
// lands on: a batch gets one thread per kMinWorkPerThread multiply-adds of its
// products, at most engine_threads() and one per sample. The count depends on
// the shapes alone, so a given setting always splits a batch the same way.
int Conv2dOp::threads_for(int64_t samples) const {
  constexpr int64_t kMinWorkPerThread = 1 << 20;
  const int64_t work = samples * geometry_.out_channels * geometry_.patch_length() * geometry_.positions();
  const int64_t useful = std::max<int64_t>(1, std::min(samples, work / kMinWorkPerThread));
  return static_cast<int>(std::min<int64_t>(engine_threads(), useful));
}

// Patch row r = (c * k + ky) * k + kx, column q = oy * out_w + ox holds the image
// value at (c, oy * s + ky - p, ox * s + kx - p), or 0 in the padding.
void Conv2dOp::im2col(int64_t n, Matrix& patches) {
  const int64_t oh = geometry_.out_h();
  const int64_t ow = geometry_.out_w();
  const float* image = input_->data.data() + n * geometry_.input_size();
  float* dst = patches.data();
  for (int64_t c = 0; c < geometry_.in_channels; ++c) {
    for (int64_t ky = 0; ky < geometry_.kernel_size; ++ky) {
      for (int64_t kx = 0; kx < geometry_.kernel_size; ++kx) {
        const auto [lo, hi] = inside_range(kx, ow, geometry_.in_w);
        for (int64_t oy = 0; oy < oh; ++oy, dst += ow) {
          const int64_t y = oy * geometry_.stride + ky - geometry_.pad;
          if (y < 0 || y >= geometry_.in_h) {
            std::fill(dst, dst + ow, 0.0f);
            continue;
          }
          const float* row = image + (c * geometry_.in_h + y) * geometry_.in_w;
          const int64_t offset = kx - geometry_.pad;
          std::fill(dst, dst + lo, 0.0f);
          if (geometry_.stride == 1) {
            copy_row(dst + lo, row + lo + offset, hi - lo);
          } else {
            for (int64_t ox = lo; ox < hi; ++ox) dst[ox] = row[ox * geometry_.stride + offset];
          }
          std::fill(dst + hi, dst + ow, 0.0f);
        }
      }
    }
  }
}

// Adds each patch gradient back onto the image position it was read from;
// overlapping patches add up, padding positions are dropped.
void Conv2dOp::col2im(int64_t n, const Matrix& dcol) {
  const int64_t oh = geometry_.out_h();
  const int64_t ow = geometry_.out_w();
  float* image = input_->grad.data() + n * geometry_.input_size();
  const float* src = dcol.data();
  for (int64_t c = 0; c < geometry_.in_channels; ++c) {
    for (int64_t ky = 0; ky < geometry_.kernel_size; ++ky) {
      for (int64_t kx = 0; kx < geometry_.kernel_size; ++kx) {
        const auto [lo, hi] = inside_range(kx, ow, geometry_.in_w);
        for (int64_t oy = 0; oy < oh; ++oy, src += ow) {
          const int64_t y = oy * geometry_.stride + ky - geometry_.pad;
          if (y < 0 || y >= geometry_.in_h) continue;
          float* row = image + (c * geometry_.in_h + y) * geometry_.in_w;
          const int64_t offset = kx - geometry_.pad;
          if (geometry_.stride == 1) {
            add_row(row + lo + offset, src + lo, hi - lo);
          } else {
            for (int64_t ox = lo; ox < hi; ++ox) row[ox * geometry_.stride + offset] += src[ox];
          }
        }
      }
    }
  }
}

// The output columns [lo, hi) whose input column ox * stride + k - pad lies inside
// the image; the others read padding.
std::pair<int64_t, int64_t> Conv2dOp::inside_range(int64_t k, int64_t out_size, int64_t in_size) const {
  const int64_t first = k - geometry_.pad;  // input column of ox = 0
  const int64_t lo = first >= 0 ? 0 : (-first + geometry_.stride - 1) / geometry_.stride;
  const int64_t last = in_size - 1 - first;  // ox * stride <= last
  const int64_t hi = last < 0 ? 0 : std::min(out_size, last / geometry_.stride + 1);
  return {std::min(lo, hi), hi};
}

void Conv2dOp::backward() {
  check_operands();
  const int64_t samples = input_->data.rows();
  const int64_t positions = geometry_.positions();
  require_shape(*out_, samples, geometry_.out_channels * positions, kOp, "output");
  require_grad_shape(*out_, kOp, "output");
  if (columns_.size() != static_cast<std::size_t>(samples)) {
    throw std::invalid_argument(std::string(kOp) + ": no forward for a batch of " + std::to_string(samples) +
                                " rows precedes backward (the last one had " + std::to_string(columns_.size()) +
                                ")");
  }
  for (const Matrix& patches : columns_) {
    if (!patches.has_shape(geometry_.patch_length(), positions)) {
      throw std::invalid_argument(std::string(kOp) + ": the patches of the last forward are incomplete");
    }
  }
  const bool need_w = weight_->requires_grad;
  const bool need_b = bias_->requires_grad;
  const bool need_x = input_->requires_grad;
  if (need_w) require_grad_shape(*weight_, kOp, "weight");
  if (need_b) require_grad_shape(*bias_, kOp, "bias");
  if (need_x) require_grad_shape(*input_, kOp, "input");

  // The batch is cut into `groups` blocks of consecutive samples, one task each;
  // each block has its own partial sums, added in block order afterwards. The
  // gradients therefore depend on the thread setting alone, not on how many
  // threads actually ran.
  const int groups = threads_for(samples);
  weight_partials_.resize(need_w ? groups : 0);
  bias_partials_.resize(need_b ? groups : 0);
  column_grads_.resize(need_x ? groups : 0);
  for (Matrix& m : weight_partials_) m.resize(geometry_.out_channels, geometry_.patch_length());
  for (Matrix& m : bias_partials_) m.resize(1, geometry_.out_channels);
  for (Matrix& m : column_grads_) m.resize(geometry_.patch_length(), positions);

  WorkerPool::run(groups, groups, [&](int g) {
    Matrix* dw = need_w ? &weight_partials_[g] : nullptr;
    Matrix* db = need_b ? &bias_partials_[g] : nullptr;
    Matrix* dcol = need_x ? &column_grads_[g] : nullptr;
    if (dw) dw->set_zero();
    if (db) db->set_zero();
    const auto [first, last] = static_block(samples, groups, g);
    for (int64_t n = first; n < last; ++n) backward_sample(n, dw, db, dcol);
  });
  // A failed pass adds no partial sums.
  for (const Matrix& dw : weight_partials_) weight_->grad.map() += dw.map();
  for (const Matrix& db : bias_partials_) bias_->grad.map() += db.map();
}

void Conv2dOp::backward_sample(int64_t n, Matrix* dw, Matrix* db, Matrix* dcol) {
  const int64_t positions = geometry_.positions();
  ConstMatrixMap dy(out_->grad.data() + n * geometry_.out_channels * positions, geometry_.out_channels, positions);
  if (db) {
    float* sums = db->data();
    for (int64_t o = 0; o < geometry_.out_channels; ++o) {
      float sum = 0.0f;
      for (int64_t q = 0; q < positions; ++q) sum += dy(o, q);
      sums[o] += sum;
    }
  }
  if (dw) product_add_bt(dw->map(), dy, read_only(columns_[n]));
  if (dcol) {
    dcol->set_zero();
    product_add_at(dcol->map(), read_only(weight_->data), dy);
    col2im(n, *dcol);
  }
}

}  // namespace varnik::autograd::ops
