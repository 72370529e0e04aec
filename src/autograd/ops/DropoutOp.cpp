/*
 * Multiplies a tensor by a random mask of zeros and one scale factor in training mode, and copies
 * it unchanged in evaluation mode. The training forward sizes mask_, fills it serially through
 * draw_mask, then applies it in blocks; backward reuses that stored mask, so it must follow a
 * training forward of the same input shape. The mode flag is read anew in both directions, and
 * gradients are added to what the input already holds.
 */
#include "autograd/ops/DropoutOp.h"

#include "autograd/ElementBlocks.h"
#include "autograd/Random.h"
#include "autograd/Vectorize.h"
#include "autograd/ops/OpChecks.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace varnik::autograd::ops {
namespace {

OSTREL_VECTOR_CLONES void apply_mask(const float* __restrict x, const float* __restrict m, float* __restrict y,
                                     int64_t count) {
  for (int64_t k = 0; k < count; ++k) y[k] = x[k] * m[k];
}

// The mask belongs to the last training-mode forward; a backward in training mode
// for any other input shape has nothing valid to apply.
void require_mask_for(const Matrix& mask, int64_t rows, int64_t cols) {
  if (mask.has_shape(rows, cols)) return;
  throw std::invalid_argument("DropoutOp: mask is " + shape_text(mask) + ", expected " + shape_text(rows, cols) +
                              " (no training-mode forward for this input shape)");
}

}  // namespace

void DropoutOp::forward() {
  const int64_t rows = input_->data.rows();
  const int64_t cols = input_->data.cols();
  prepare_output(*out_, rows, cols);
  const int64_t count = input_->data.size();
  const float* x = input_->data.data();
  float* y = out_->data.data();
  if (!*training_) {
    for_element_blocks(count, kMinLightBlock, [&](int64_t begin, int64_t end) {
      std::memcpy(y + begin, x + begin, sizeof(float) * (end - begin));
    });
    return;
  }
  // draw_mask takes its element count from mask_, so the resize has to come first.
  mask_.resize(rows, cols);
  draw_mask();
  const float* m = mask_.data();
  for_element_blocks(count, kMinLightBlock,
                     [&](int64_t begin, int64_t end) { apply_mask(x + begin, m + begin, y + begin, end - begin); });
}

void DropoutOp::draw_mask() {
  GeneratorLock lock(generator_);
  std::mt19937& engine = lock.engine();
  const float keep = 1.0f - p_;
  const float scale = 1.0f / keep;
  // With p = 0.5, keep is 0.5 and scale is 2: x1 = 0 and x2 = 2^30 give u = 0.25 and factor 2,
  // while x2 = 2^31 gives u = 0.5, which is not below the threshold, and factor 0.
  const double threshold = keep;
  float* m = mask_.data();
  const int64_t count = mask_.size();
  for (int64_t k = 0; k < count; ++k) {
    const double x1 = static_cast<double>(engine());
    // A separate statement per draw fixes their order; inside one expression the compiler could
    // evaluate the two calls either way round.
    const double x2 = static_cast<double>(engine());
    const double u = (x1 + x2 * 0x1p32) * 0x1p-64;
    m[k] = u < threshold ? scale : 0.0f;
  }
}

namespace {

OSTREL_VECTOR_CLONES void add_all(const float* __restrict dy, float* __restrict dx, int64_t count) {
  for (int64_t k = 0; k < count; ++k) dx[k] += dy[k];
}

OSTREL_VECTOR_CLONES void add_masked(const float* __restrict dy, const float* __restrict m, float* __restrict dx,
                                     int64_t count) {
  // fmaf rounds product and sum once, so the result does not hinge on whether the compiler fuses
  // them itself.
  for (int64_t k = 0; k < count; ++k) dx[k] = std::fmaf(dy[k], m[k], dx[k]);
}

}  // namespace

void DropoutOp::backward() {
  if (!input_->requires_grad) return;
  const int64_t rows = input_->data.rows();
  const int64_t cols = input_->data.cols();
  require_grad_shape(*input_, "DropoutOp", "input");
  require_shape(*out_, rows, cols, "DropoutOp", "output");
  require_grad_shape(*out_, "DropoutOp", "output");
  const float* dy = out_->grad.data();
  float* dx = input_->grad.data();
  const int64_t count = input_->data.size();
  if (!*training_) {
    for_element_blocks(count, kMinLightBlock,
                       [&](int64_t begin, int64_t end) { add_all(dy + begin, dx + begin, end - begin); });
    return;
  }
  // Needed only here: the evaluation branch above has returned without reading the mask.
  require_mask_for(mask_, rows, cols);
  const float* m = mask_.data();
  for_element_blocks(count, kMinLightBlock,
                     [&](int64_t begin, int64_t end) { add_masked(dy + begin, m + begin, dx + begin, end - begin); });
}

}  // namespace varnik::autograd::ops
