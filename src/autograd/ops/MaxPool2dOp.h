#pragma once
// 2-D max pooling over a batch of channel-major images, each channel on its own:
//   out[n][c][oy][ox] = max over the window's image positions (y, x) of image_n[c][y][x],
// with y in [oy * s - p, oy * s - p + k) and x likewise; padding positions hold no
// value and are never chosen (every window covers part of the image: p < k).
//
// Ties: the first maximum in the window's row-major scan order (top row first,
// left to right) is the chosen one; a NaN beats every number, and the first NaN
// wins. backward sends each output gradient to the chosen element only:
// input.grad[chosen] += out.grad, accumulating where windows overlap.
//
// Shapes (geometry with out_channels = in_channels = C): input N x (C * H * W),
// out N x (C * out_h * out_w), as in Conv2dOp. The op holds non-owning pointers;
// the chosen positions of the latest forward are kept (one int per output value),
// so an unchanged batch shape allocates nothing.
//
// Threads: forward and backward cut the planes (one channel of one sample each)
// into up to engine_threads() blocks on the WorkerPool (PoolPlanes.h); a plane's
// values and chosen positions never depend on the cut. One caller at a time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"
#include "autograd/ops/Conv2dGeometry.h"

#include <cstdint>
#include <vector>

namespace varnik::autograd::ops {

class MaxPool2dOp : public Op {
 public:
  // Throws std::invalid_argument for a geometry that check_pooling refuses.
  MaxPool2dOp(Tensor* input, Tensor* out, const Conv2dGeometry& geometry);
  void forward() override;
  void backward() override;

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* output() const { return out_; }
  const Conv2dGeometry& geometry() const { return geometry_; }

 private:
  Tensor* input_;
  Tensor* out_;
  Conv2dGeometry geometry_;
  // For every output value of the latest forward, the position (y * W + x) of its
  // chosen element within its channel's image.
  std::vector<int32_t> chosen_;
};

}  // namespace varnik::autograd::ops
