#pragma once
// 2-D average pooling over a batch of channel-major images, each channel on its own:
//   out[n][c][oy][ox] = (sum over the window's image positions of image_n[c][y][x]) / (k * k).
// Padding counts as zeros: the divisor is always k * k, also for windows that hang
// over the border. The sum runs in the window's row-major order in single precision.
// backward: every image position under a window gets out.grad / (k * k) added,
// accumulating where windows overlap.
//
// Shapes (geometry with out_channels = in_channels = C): input N x (C * H * W),
// out N x (C * out_h * out_w), as in Conv2dOp. The op holds non-owning pointers and
// no scratch: it allocates nothing while the batch shape is unchanged.
//
// Threads: forward and backward cut the planes (one channel of one sample each)
// into up to engine_threads() blocks on the WorkerPool (PoolPlanes.h); a plane's
// values never depend on the cut. One caller at a time.

#include "autograd/Op.h"
#include "autograd/Tensor.h"
#include "autograd/ops/Conv2dGeometry.h"

namespace varnik::autograd::ops {

class AvgPool2dOp : public Op {
 public:
  // Throws std::invalid_argument for a geometry that check_pooling refuses.
  AvgPool2dOp(Tensor* input, Tensor* out, const Conv2dGeometry& geometry);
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
};

}  // namespace varnik::autograd::ops
