#include "autograd/ops/Conv2dOp.h"

#include "autograd/EngineThreads.h"
#include "autograd/Product.h"
#include "autograd/Vectorize.h"
#include "autograd/WorkerPool.h"
#include "autograd/ops/LaneSum.h"
#include "autograd/ops/OpChecks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace varnik::autograd::ops {
namespace {

constexpr const char* kOp = "Conv2dOp";

ConstMatrixMap read_only(const Matrix& m) { return m.map(); }

// Image rows are short (tens of values), so the row loops are inlined into the
// functions that run them thousands of times: a library call, or a call through
// the dispatch of OSTREL_VECTOR_CLONES, costs as much as the loop. This file is
// compiled without the replacement of copy loops by memcpy calls (see
// CMakeLists.txt).
//
// copy_row copies one row of a patch or of a padded image. A row of sixteen or
// more goes in blocks of sixteen (one AVX-512 register), one of eight to fifteen
// in blocks of eight, the last block ending at the row's end (overlapping the
// one before it): no loop over a remainder.
inline void copy_row(float* __restrict dst, const float* __restrict src, int64_t count) {
  constexpr int64_t kBlock = 8;
  constexpr int64_t kWide = 16;
  if (count < kBlock) {
    for (int64_t i = 0; i < count; ++i) dst[i] = src[i];
    return;
  }
  if (count >= kWide) {
    for (int64_t i = 0; i + kWide < count; i += kWide) std::memcpy(dst + i, src + i, kWide * sizeof(float));
    std::memcpy(dst + count - kWide, src + count - kWide, kWide * sizeof(float));
    return;
  }
  for (int64_t i = 0; i + kBlock < count; i += kBlock) std::memcpy(dst + i, src + i, kBlock * sizeof(float));
  std::memcpy(dst + count - kBlock, src + count - kBlock, kBlock * sizeof(float));
}

// add_row adds one row of patch gradients onto an image row. It stays a plain
// loop for the baseline vectors: on rows of seven or eight values (8x8 images),
// blocks of fixed length and the wider vectors both measured slower.
inline void add_row(float* __restrict dst, const float* __restrict src, int64_t count) {
  for (int64_t i = 0; i < count; ++i) dst[i] += src[i];
}

// The layout of the scratch image that a strided convolution reads its patches
// from: each row of the bordered image split into its `stride` column phases,
// phase r holding the values at x = r, r + stride, r + 2 * stride, ... side by
// side, phase_w values each. A patch row then reads contiguous runs, where the
// image row itself would be read one value in every `stride`. With stride 1 the
// one phase is the whole row.
struct PhasedRows {
  int64_t stride;
  int64_t phase_w;
  int64_t length() const { return stride * phase_w; }
  // Offset of bordered column x within its row.
  int64_t column(int64_t x) const { return (x % stride) * phase_w + x / stride; }
};

// The offsets of bordered columns 0, 1, 2, ... in turn, without the divisions of
// PhasedRows::column, which would cost more than the short runs they start.
class ColumnWalk {
 public:
  explicit ColumnWalk(PhasedRows rows) : rows_(rows) {}
  int64_t offset() const { return phase_ * rows_.phase_w + index_; }
  void next() {
    if (++phase_ == rows_.stride) {
      phase_ = 0;
      ++index_;
    }
  }

 private:
  PhasedRows rows_;
  int64_t phase_ = 0;
  int64_t index_ = 0;
};

// The shape of one image's patches: `channels` planes of image_h rows in the
// PhasedRows layout `rows` (bordered when padded), and the kernel and output size.
struct PatchShape {
  int64_t channels;
  int64_t image_h;
  PhasedRows rows;
  int64_t kernel;
  int64_t out_h;
  int64_t out_w;
};

// Patch row (c * kernel + ky) * kernel + kx, at dst + that * row_stride, holds the
// out_h pieces of out_w values that the kernel position (ky, kx) reads from
// plane c. Compiled for wider vectors where the processor has them: a patch has
// thousands of rows of tens of values.
OSTREL_WIDE_VECTOR_CLONES void gather_patches(const float* __restrict image, const PatchShape& patch_shape,
                                              float* __restrict dst, int64_t row_stride) {
  const PatchShape p = patch_shape;  // a local copy: nothing stored below can change it
  const int64_t next_row = p.rows.stride * p.rows.length();  // from output row oy to oy + 1
  for (int64_t c = 0; c < p.channels; ++c) {
    for (int64_t ky = 0; ky < p.kernel; ++ky) {
      ColumnWalk column(p.rows);
      for (int64_t kx = 0; kx < p.kernel; ++kx, dst += row_stride, column.next()) {
        const float* src = image + (c * p.image_h + ky) * p.rows.length() + column.offset();
        float* row = dst;
        for (int64_t oy = 0; oy < p.out_h; ++oy, row += p.out_w, src += next_row) copy_row(row, src, p.out_w);
      }
    }
  }
}

// The adjoint of gather_patches: adds each patch row (row r at columns + r *
// row_stride) back onto the image positions it was read from, in patch row
// order, the border included.
void add_patches(float* __restrict image, const float* __restrict columns, int64_t row_stride,
                 const PatchShape& patch_shape) {
  const PatchShape p = patch_shape;  // a local copy: nothing stored below can change it
  const int64_t next_row = p.rows.stride * p.rows.length();
  for (int64_t c = 0; c < p.channels; ++c) {
    for (int64_t ky = 0; ky < p.kernel; ++ky) {
      ColumnWalk column(p.rows);
      for (int64_t kx = 0; kx < p.kernel; ++kx, column.next(), columns += row_stride) {
        float* dst = image + (c * p.image_h + ky) * p.rows.length() + column.offset();
        const float* src = columns;
        for (int64_t oy = 0; oy < p.out_h; ++oy, src += p.out_w, dst += next_row) add_row(dst, src, p.out_w);
      }
    }
  }
}

// The rows of the scratch image of a padded or strided convolution (see
// Conv2dOp::im2col): padded rows split into `stride` phases.
PhasedRows scratch_rows(const Conv2dGeometry& g) {
  const int64_t padded_w = g.in_w + 2 * int64_t{g.pad};
  return {.stride = g.stride, .phase_w = (padded_w + g.stride - 1) / g.stride};
}

// The patches read from the input itself (`scratch` false: no padding, stride 1)
// or from the scratch image.
PatchShape patch_shape(const Conv2dGeometry& g, bool scratch) {
  return {.channels = g.in_channels,
          .image_h = g.in_h + 2 * int64_t{g.pad},
          .rows = scratch ? scratch_rows(g) : PhasedRows{.stride = 1, .phase_w = g.in_w},
          .kernel = g.kernel_size,
          .out_h = g.out_h(),
          .out_w = g.out_w()};
}

// Calls visit(plain, scratch) for every value of an image, with its index in the
// plain layout (in_channels planes of in_h x in_w) and in the scratch layout (the
// same planes inside a border of pad, rows split into column phases).
template <class Visit>
void for_each_inside(const Conv2dGeometry& g, Visit visit) {
  const PhasedRows rows = scratch_rows(g);
  const int64_t pad = g.pad;
  const int64_t padded_h = g.in_h + 2 * pad;
  for (int64_t r = 0; r < rows.stride; ++r) {
    const int64_t first = ((r - pad) % rows.stride + rows.stride) % rows.stride;  // (first + pad) % stride == r
    const int64_t start = rows.column(first + pad);
    for (int64_t c = 0; c < g.in_channels; ++c) {
      for (int64_t y = 0; y < g.in_h; ++y) {
        const int64_t plain = (c * g.in_h + y) * g.in_w;
        int64_t at = (c * padded_h + y + pad) * rows.length() + start;
        for (int64_t x = first; x < g.in_w; x += rows.stride) visit(plain + x, at++);
      }
    }
  }
}

// Copies an image (in_channels planes of in_h x in_w) inside the scratch layout
// of for_each_inside. With stride 1 each image row is one run of the scratch.
void copy_inside(const Conv2dGeometry& g, const float* __restrict image, float* __restrict scratch) {
  if (g.stride > 1) {
    for_each_inside(g, [&](int64_t plain, int64_t at) { scratch[at] = image[plain]; });
    return;
  }
  const int64_t pad = g.pad;
  const int64_t padded_w = g.in_w + 2 * pad;
  const int64_t padded_h = g.in_h + 2 * pad;
  for (int64_t c = 0; c < g.in_channels; ++c) {
    for (int64_t y = 0; y < g.in_h; ++y) {
      copy_row(scratch + (c * padded_h + y + pad) * padded_w + pad, image + (c * g.in_h + y) * g.in_w, g.in_w);
    }
  }
}

// The output columns [lo, hi) of a stride-1 convolution whose input column
// ox + k - pad lies inside an image of in_size columns (rows likewise); the
// others read padding.
std::pair<int64_t, int64_t> inside_range(const Conv2dGeometry& g, int64_t k, int64_t out_size, int64_t in_size) {
  const int64_t first = k - g.pad;  // input column of ox = 0
  const int64_t lo = std::max<int64_t>(0, -first);
  const int64_t hi = std::clamp<int64_t>(in_size - first, 0, out_size);
  return {std::min(lo, hi), hi};
}

// Adds each of one sample's patch gradients (K rows of P values, row r at
// columns + r * row_stride) of a stride-1 convolution back onto the image
// position it was read from, in patch row order; overlapping patches add up,
// padding positions are dropped.
void add_patch_gradients(float* __restrict image, const float* __restrict columns, int64_t row_stride,
                         const Conv2dGeometry& geometry) {
  const Conv2dGeometry g = geometry;  // a local copy: nothing stored below can change it
  const int64_t oh = g.out_h();
  const int64_t ow = g.out_w();
  for (int64_t c = 0; c < g.in_channels; ++c) {
    for (int64_t ky = 0; ky < g.kernel_size; ++ky) {
      // Output rows [top, bottom) read image rows; the others read padding.
      const auto [top, bottom] = inside_range(g, ky, oh, g.in_h);
      for (int64_t kx = 0; kx < g.kernel_size; ++kx, columns += row_stride) {
        const auto [lo, hi] = inside_range(g, kx, ow, g.in_w);
        if (top == bottom || lo == hi) continue;
        const float* src = columns + top * ow + lo;
        float* dst = image + (c * g.in_h + top + ky - g.pad) * g.in_w + lo + kx - g.pad;
        for (int64_t oy = top; oy < bottom; ++oy, src += ow, dst += g.in_w) add_row(dst, src, hi - lo);
      }
    }
  }
}

// Output rows of `count` samples from a chunk's products (channels rows of
// count * positions values, the samples side by side): sample j's row o is
// products[o][j * positions ...] + bias[o], value by value.
OSTREL_VECTOR_CLONES void add_bias_rows(float* __restrict out, const float* __restrict products,
                                        const float* __restrict bias, int64_t count, int64_t channels,
                                        int64_t positions) {
  const int64_t width = count * positions;
  for (int64_t j = 0; j < count; ++j) {
    for (int64_t o = 0; o < channels; ++o, out += positions) {
      const float* src = products + o * width + j * positions;
      const float b = bias[o];
      for (int64_t q = 0; q < positions; ++q) out[q] = src[q] + b;
    }
  }
}

// The same for one sample whose product was written into its output row.
OSTREL_VECTOR_CLONES void add_bias_in_place(float* __restrict out, const float* __restrict bias, int64_t channels,
                                            int64_t positions) {
  for (int64_t o = 0; o < channels; ++o, out += positions) {
    const float b = bias[o];
    for (int64_t q = 0; q < positions; ++q) out[q] += b;
  }
}

// The output gradients of `count` samples side by side (channels rows of count *
// positions values), as their patches are: sample j's row o at dst[o][j * positions ...].
void gather_output_rows(float* __restrict dst, const float* __restrict rows, int64_t count, int64_t channels,
                        int64_t positions) {
  const int64_t width = count * positions;
  for (int64_t j = 0; j < count; ++j) {
    for (int64_t o = 0; o < channels; ++o, rows += positions) {
      copy_row(dst + o * width + j * positions, rows, positions);
    }
  }
}

// sums[o] += the sum of row o of a channels x positions block, in eight lanes
// (LaneSum.h).
OSTREL_VECTOR_CLONES void add_row_sums(float* __restrict sums, const float* __restrict rows, int64_t channels,
                                       int64_t positions) {
  for (int64_t o = 0; o < channels; ++o, rows += positions) {
    sums[o] += lane_sum(positions, [&](int64_t q) { return rows[q]; });
  }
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
  forward_samples_ = -1;
  const int64_t samples = input_->data.rows();
  prepare_output(*out_, samples, geometry_.output_size());
  const int threads = threads_for(samples);
  const int64_t chunk = chunk_for(samples, threads);
  resize_scratch(threads, chunk);

  // Each block of samples is one task; the products inside it stay on its thread.
  WorkerPool::run(threads, threads, [&](int block) {
    const auto [first, last] = static_block(samples, threads, block);
    for (int64_t n = first; n < last; n += chunk) forward_chunk(n, std::min(chunk, last - n), block);
  });
  // An output without a gradient is never differentiated (inference).
  if (out_->requires_grad) forward_samples_ = samples;
}

// Samples [first, first + count) in one product: their patch matrices side by
// side (K x count * P), then each sample's rows of the product copied to the
// output with the bias added. A product with more columns gives each column the
// same value as one per sample, and it keeps the weights packed once.
void Conv2dOp::forward_chunk(int64_t first, int64_t count, int block) {
  const int64_t positions = geometry_.positions();
  const int64_t width = count * positions;
  float* patches = patches_[block].data();
  for (int64_t j = 0; j < count; ++j) im2col(first + j, block, patches + j * positions, width);
  float* out = out_->data.data() + first * geometry_.output_size();
  // A single sample's product has the layout of its output row.
  MatrixMap products(count == 1 ? out : products_[block].data(), geometry_.out_channels, width);
  product_assign(products, read_only(weight_->data), ConstMatrixMap(patches, geometry_.patch_length(), width));
  if (count == 1) {
    add_bias_in_place(out, bias_->data.data(), geometry_.out_channels, positions);
  } else {
    add_bias_rows(out, products.data(), bias_->data.data(), count, geometry_.out_channels, positions);
  }
}

// Samples per product: as many as keep the patches within kChunkValues values
// (64 KiB, about the first-level data cache: 8x8 images predicted fastest there,
// against 2^15 to 2^17), at least one and at most a block's share of the batch.
// The count depends on the shapes and the block count alone.
int64_t Conv2dOp::chunk_for(int64_t samples, int blocks) const {
  constexpr int64_t kChunkValues = 1 << 14;
  const int64_t per_block = (samples + blocks - 1) / blocks;
  return std::max<int64_t>(1, std::min(kChunkValues / (geometry_.patch_length() * geometry_.positions()), per_block));
}

// At least `blocks` patch and product matrices for `chunk` samples and, with
// padding or a stride, as many scratch images (see im2col); existing ones keep
// their storage. A new scratch image is zeroed once: im2col writes only its
// inside, so its border stays zero.
void Conv2dOp::resize_scratch(int blocks, int64_t chunk) {
  const int64_t width = chunk * geometry_.positions();
  if (patches_.size() < static_cast<std::size_t>(blocks)) {
    patches_.resize(blocks);
    products_.resize(blocks);
  }
  for (Matrix& patches : patches_) patches.resize(geometry_.patch_length(), width);
  for (Matrix& products : products_) products.resize(geometry_.out_channels, width);
  if (geometry_.pad == 0 && geometry_.stride == 1) {
    padded_.clear();
    return;
  }
  if (padded_.size() < static_cast<std::size_t>(blocks)) padded_.resize(blocks);
  const int64_t rows = int64_t{geometry_.in_channels} * padded_h();
  for (Matrix& image : padded_) {
    if (image.has_shape(rows, scratch_rows(geometry_).length())) continue;
    image.resize(rows, scratch_rows(geometry_).length());
    image.set_zero();
  }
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

// Patch row r = (c * k + ky) * k + kx, column q = oy * out_w + ox of sample n
// holds the image value at (c, oy * s + ky - p, ox * s + kx - p), or 0 in the
// padding; row r starts at dst + r * row_stride. With padding or a stride, the
// image is first copied inside a zero border and split by column phase (block's
// scratch image), so that every patch row is read in contiguous runs without a
// test.
void Conv2dOp::im2col(int64_t n, int block, float* dst, int64_t row_stride) {
  const float* image = input_->data.data() + n * geometry_.input_size();
  if (!padded_.empty()) {
    float* scratch = padded_[block].data();
    copy_inside(geometry_, image, scratch);
    image = scratch;
  }
  gather_patches(image, patch_shape(geometry_, !padded_.empty()), dst, row_stride);
}

void Conv2dOp::backward() {
  check_operands();
  const int64_t samples = input_->data.rows();
  const int64_t positions = geometry_.positions();
  require_shape(*out_, samples, geometry_.out_channels * positions, kOp, "output");
  require_grad_shape(*out_, kOp, "output");
  if (forward_samples_ != samples) {
    throw std::invalid_argument(std::string(kOp) + ": no forward for a batch of " + std::to_string(samples) +
                                " rows precedes backward (the last one had " +
                                std::to_string(std::max<int64_t>(forward_samples_, 0)) + ")");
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
  const int64_t chunk = backward_chunk_for(samples, groups);
  const int64_t width = chunk * positions;
  resize_scratch(groups, chunk_for(samples, groups));
  weight_partials_.resize(need_w ? groups : 0);
  bias_partials_.resize(need_b ? groups : 0);
  grad_patches_.resize(need_w ? groups : 0);
  column_grads_.resize(need_x ? groups : 0);
  output_grads_.resize(chunk > 1 ? groups : 0);
  for (Matrix& m : weight_partials_) m.resize(geometry_.out_channels, geometry_.patch_length());
  for (Matrix& m : bias_partials_) m.resize(1, geometry_.out_channels);
  for (Matrix& m : grad_patches_) m.resize(geometry_.patch_length(), width);
  for (Matrix& m : column_grads_) m.resize(geometry_.patch_length(), width);
  for (Matrix& m : output_grads_) m.resize(geometry_.out_channels, width);
  image_grads_.resize(need_x && geometry_.stride > 1 ? groups : 0);
  for (Matrix& m : image_grads_) m.resize(int64_t{geometry_.in_channels} * padded_h(), scratch_rows(geometry_).length());

  WorkerPool::run(groups, groups, [&](int g) {
    Matrix* dw = need_w ? &weight_partials_[g] : nullptr;
    Matrix* db = need_b ? &bias_partials_[g] : nullptr;
    if (dw) dw->set_zero();
    if (db) db->set_zero();
    const auto [first, last] = static_block(samples, groups, g);
    for (int64_t n = first; n < last; n += chunk) backward_chunk(n, std::min(chunk, last - n), g, dw, db, need_x);
  });
  // A failed pass adds no partial sums.
  for (const Matrix& dw : weight_partials_) weight_->grad.map() += dw.map();
  for (const Matrix& db : bias_partials_) bias_->grad.map() += db.map();
}

// Samples per backward product: enough that the products' inner dimension (the
// positions the weight gradient sums over) reaches kMinInner, where BLAS's
// kernels run near their speed, but no more than keep a chunk's patches within
// kMaxValues values (4 MiB) unless one sample alone needs more; at least one and
// at most a block's share of the batch. The count depends on the shapes and the
// block count alone.
int64_t Conv2dOp::backward_chunk_for(int64_t samples, int blocks) const {
  constexpr int64_t kMinInner = 256;
  constexpr int64_t kMaxValues = 1 << 20;
  const int64_t per_block = (samples + blocks - 1) / blocks;
  const int64_t positions = geometry_.positions();
  const int64_t wanted = std::min((kMinInner + positions - 1) / positions,
                                  kMaxValues / (geometry_.patch_length() * positions));
  return std::max<int64_t>(1, std::min(wanted, per_block));
}

// Samples [first, first + count) in one product per gradient: their output
// gradients and their patches side by side (count * P columns), as in forward.
void Conv2dOp::backward_chunk(int64_t first, int64_t count, int block, Matrix* dw, Matrix* db, bool need_x) {
  const int64_t positions = geometry_.positions();
  const int64_t width = count * positions;
  const int64_t channels = geometry_.out_channels;
  const float* dy = out_->grad.data() + first * channels * positions;
  if (count > 1) {
    gather_output_rows(output_grads_[block].data(), dy, count, channels, positions);
    dy = output_grads_[block].data();
  }
  const ConstMatrixMap dys(dy, channels, width);
  if (db) add_row_sums(db->data(), dy, channels, width);
  if (dw) {
    float* patches = grad_patches_[block].data();
    for (int64_t j = 0; j < count; ++j) im2col(first + j, block, patches + j * positions, width);
    product_add_bt(dw->map(), dys, ConstMatrixMap(patches, geometry_.patch_length(), width));
  }
  if (!need_x) return;
  float* columns = column_grads_[block].data();
  product_assign_at(MatrixMap(columns, geometry_.patch_length(), width), read_only(weight_->data), dys);
  for (int64_t j = 0; j < count; ++j) {
    float* grad = input_->grad.data() + (first + j) * geometry_.input_size();
    if (geometry_.stride == 1) {
      add_patch_gradients(grad, columns + j * positions, width, geometry_);
      continue;
    }
    // Summed from zero in the scratch layout, where each patch row adds onto
    // contiguous runs, then added onto the gradient already there. The border's
    // sums are dropped.
    float* scratch = image_grads_[block].data();
    image_grads_[block].set_zero();
    add_patches(scratch, columns + j * positions, width, patch_shape(geometry_, true));
    for_each_inside(geometry_, [&](int64_t plain, int64_t at) { grad[plain] += scratch[at]; });
  }
}

}  // namespace varnik::autograd::ops
