/*
 * Averages each channel's block of columns into one output value and, going back, spreads that
 * output's gradient evenly over the same block. Both passes derive the block length from the
 * input's current column count, so no state is carried from forward to backward.
 */
#include "autograd/ops/GlobalAvgPool2dOp.h"

#include "autograd/ops/ChannelBlocks.h"
#include "autograd/ops/OpChecks.h"

namespace varnik::autograd::ops {
namespace {

constexpr const char* kOp = "GlobalAvgPool2dOp";

}  // namespace

int64_t GlobalAvgPool2dOp::positions() const { return channel_positions(input_->data.cols(), channels_, kOp); }

void GlobalAvgPool2dOp::forward() {
  const int64_t p = positions();
  const int64_t n = input_->data.rows();
  prepare_output(*out_, n, channels_);
  const float* x = input_->data.data();
  float* y = out_->data.data();
  const auto count = static_cast<float>(p);
  // k counts samples and channels together: with 3 channels and p = 4, k = 5 is channel 2 of
  // sample 1, whose block starts at input value 20.
  for (int64_t k = 0; k < n * channels_; ++k) {
    float sum = 0.0f;
    for (int64_t i = 0; i < p; ++i) sum += x[k * p + i];
    y[k] = sum / count;
  }
}

void GlobalAvgPool2dOp::backward() {
  if (!input_->requires_grad) return;
  const int64_t p = positions();
  const int64_t n = input_->data.rows();
  require_shape(*out_, n, channels_, kOp, "output");
  require_grad_shape(*out_, kOp, "output");
  require_grad_shape(*input_, kOp, "input");
  const float* dy = out_->grad.data();
  float* dx = input_->grad.data();
  const auto count = static_cast<float>(p);
  for (int64_t k = 0; k < n * channels_; ++k) {
    const float share = dy[k] / count;
    for (int64_t i = 0; i < p; ++i) dx[k * p + i] += share;
  }
}

}  // namespace varnik::autograd::ops
