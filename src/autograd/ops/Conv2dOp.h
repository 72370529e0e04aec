#pragma once
// 2-D convolution (cross-correlation) of a batch of images with a bank of square
// filters, one bias per output channel:
//   out[n][o][oy][ox] = bias[o] + sum over c, ky, kx of
//       weight[o][(c * k + ky) * k + kx] * image_n[c][oy * s + ky - p][ox * s + kx - p],
// with zero padding outside the image. Each sample is lowered to a K x P patch matrix
// (im2col); the patch matrices of a few samples side by side are multiplied by the
// weight matrix in one product. backward does the same with chunks of samples: their
// output gradients side by side give the weight gradient and the patch gradients of
// the whole chunk in one product each.
//
// Shapes (N samples, Cin/Cout channels, H x W images, kernel k, stride s, pad p,
// out_h = (H + 2p - k) / s + 1, out_w likewise, P = out_h * out_w, K = Cin * k * k):
//   input  N x (Cin * H * W), channel-major: (c, y, x) at column (c * H + y) * W + x;
//   weight Cout x K, column (c * k + ky) * k + kx;  bias 1 x Cout;
//   out    N x (Cout * P), channel-major: (o, oy, ox) at column o * P + oy * out_w + ox.
//
// backward adds (+=) into every operand gradient, the input's included (col2im
// scatter), so an input that feeds several ops receives all contributions.
//
// Ownership: non-owning tensor pointers; the patch matrices (one per block of
// samples, rebuilt from the input for each chunk, in forward and again in
// backward) and the backward scratch are owned by the op and kept between calls,
// so an unchanged batch shape allocates nothing. A chunk's patches stay in the
// cache between their construction and their product, where patches kept for
// a whole batch would not. All allocation happens on the calling thread.
// backward reads the input of the latest forward: its values must not change in
// between (the tape never changes them).
// Threads: forward and backward each cut the batch into up to engine_threads()
// blocks of consecutive samples (autograd/EngineThreads.h; a small batch keeps
// fewer, down to one), one WorkerPool task each. A task writes only its own
// samples' rows; weight and bias gradients are summed per block and added in block
// order afterwards. The first exception raised in a task is rethrown on the
// calling thread, and a failed backward adds nothing to the parameter gradients.

#include "autograd/Matrix.h"
#include "autograd/Op.h"
#include "autograd/Tensor.h"
#include "autograd/ops/Conv2dGeometry.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace varnik::autograd::ops {

class Conv2dOp : public Op {
 public:
  // Throws std::invalid_argument for a geometry that Conv2dGeometry::check refuses.
  Conv2dOp(Tensor* input, Tensor* weight, Tensor* bias, Tensor* out, const Conv2dGeometry& geometry);
  void forward() override;
  void backward() override;

  // The patch matrices, one per block of samples, of the latest forward: K rows
  // of P values per sample of a chunk, the chunk's samples side by side.
  const std::vector<Matrix>& patches() const { return patches_; }

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* weight() const { return weight_; }
  Tensor* bias() const { return bias_; }
  Tensor* output() const { return out_; }
  const Conv2dGeometry& geometry() const { return geometry_; }

 private:
  void check_operands() const;
  // Threads for a batch of `samples`: fewer than engine_threads() for small work.
  int threads_for(int64_t samples) const;
  int64_t chunk_for(int64_t samples, int blocks) const;
  void forward_chunk(int64_t first, int64_t count, int block);
  // Writes sample n's K patch rows of P values, row r at dst + r * row_stride.
  void im2col(int64_t n, int block, float* dst, int64_t row_stride);
  int64_t backward_chunk_for(int64_t samples, int blocks) const;
  void backward_chunk(int64_t first, int64_t count, int block, Matrix* dw, Matrix* db, bool need_x);
  void resize_scratch(int blocks, int64_t chunk);
  int64_t padded_h() const { return geometry_.in_h + 2 * int64_t{geometry_.pad}; }

  Tensor* input_;
  Tensor* weight_;
  Tensor* bias_;
  Tensor* out_;
  Conv2dGeometry geometry_;
  // Rows of the latest forward that backward may follow: none (-1) after an
  // inference forward (an output without a gradient) or a failed one.
  int64_t forward_samples_ = -1;
  // Scratch, one entry per block of samples: patches (K x chunk * P) and
  // products (out_channels x chunk * P) of a chunk of samples and, with padding
  // or a stride, the current image inside a zero border, its rows split by column
  // phase (in_channels planes of padded_h() rows); for a strided backward, the
  // current sample's input gradient in that layout.
  std::vector<Matrix> patches_;
  std::vector<Matrix> products_;
  std::vector<Matrix> padded_;
  std::vector<Matrix> weight_partials_;
  std::vector<Matrix> bias_partials_;
  // Backward's, per block: the patches of a chunk of samples (K x chunk * P), their
  // output gradients side by side (out_channels x chunk * P, for chunks of more
  // than one sample) and their patch gradients (K x chunk * P).
  std::vector<Matrix> grad_patches_;
  std::vector<Matrix> output_grads_;
  std::vector<Matrix> column_grads_;
  std::vector<Matrix> image_grads_;
};

}  // namespace varnik::autograd::ops
