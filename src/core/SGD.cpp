#include "core/SGD.h"

#include "autograd/ArgumentChecks.h"
#include "autograd/ElementBlocks.h"
#include "autograd/Vectorize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

namespace varnik::core {
namespace {

inline void update(float& w, float g, float learning_rate) { w = std::fmaf(-g, learning_rate, w); }

// One pass; vectorised by the compiler with a scalar tail, same result per element.
OSTREL_VECTOR_CLONES void update_all(float* __restrict w, const float* __restrict g, int64_t n, float learning_rate) {
  for (int64_t k = 0; k < n; ++k) update(w[k], g[k], learning_rate);
}

constexpr unsigned char kMomentumMagic[4] = {0x53, 0x47, 0x44, 0xEE};

std::vector<Matrix> zero_buffers(const std::vector<Tensor*>& params) {
  std::vector<Matrix> buffers;
  buffers.reserve(params.size());
  for (const Tensor* w : params) buffers.push_back(Matrix::zeros(w->data.rows(), w->data.cols()));
  return buffers;
}

struct Options {
  float learning_rate;
  float momentum;
  bool nesterov;
  float weight_decay;
};

// The update with decay and momentum (see the header); b is null without momentum.
OSTREL_VECTOR_CLONES void update_all(float* __restrict w, const float* __restrict g, float* __restrict b, int64_t n,
                                     const Options& options) {
  const Options o = options;
  for (int64_t k = 0; k < n; ++k) {
    float d = o.weight_decay != 0.0f ? std::fmaf(o.weight_decay, w[k], g[k]) : g[k];
    if (b != nullptr) {
      // Under zero gradients (a dead unit) a buffer element decays into the
      // subnormal range and stays there: momentum times the smallest subnormal
      // rounds back to it. Every later update of it would take the processor's
      // slow path, for a step too small to move any normal parameter, so it
      // becomes zero instead.
      const float decayed = std::fmaf(o.momentum, b[k], d);
      b[k] = std::fabs(decayed) < std::numeric_limits<float>::min() ? 0.0f : decayed;
      d = o.nesterov ? std::fmaf(o.momentum, b[k], d) : b[k];
    }
    update(w[k], d, o.learning_rate);
  }
}

}  // namespace

SGD::SGD(float learning_rate, float momentum, bool nesterov, float weight_decay)
    : Optimizer("SGD", learning_rate), momentum_(momentum), nesterov_(nesterov), weight_decay_(weight_decay) {
  autograd::require_in_range("SGD", "momentum", momentum, 0.0f, 1.0f);
  autograd::require_non_negative("SGD", "weight_decay", weight_decay);
  if (nesterov && momentum == 0.0f) {
    throw std::invalid_argument("SGD: nesterov must be False when momentum is 0, got True");
  }
}

void SGD::set_parameters(const std::vector<Tensor*>& params) {
  require_present(params, "SGD.set_parameters");
  std::vector<Matrix> buffers;
  if (momentum_ != 0.0f) buffers = zero_buffers(params);
  Optimizer::set_parameters(params);
  buffers_.swap(buffers);
}

void SGD::adopt_parameters(const std::vector<Tensor*>& params) {
  require_present(params, "SGD.adopt_parameters");
  // A state loaded from an empty file is a zero momentum for every parameter.
  if (momentum_ != 0.0f && buffers_.empty()) buffers_ = zero_buffers(params);
  Optimizer::set_parameters(params);
}

void SGD::save_state(BinaryWriter& out) {
  if (momentum_ == 0.0f) return;
  out.write_bytes(kMomentumMagic, sizeof kMomentumMagic);
  out.write_shaped(buffers_);
}

void SGD::load_state(BinaryReader& in) {
  if (momentum_ == 0.0f) return;
  if (in.remaining() == 0) {
    buffers_ = zero_buffers(parameters_);
    return;
  }
  unsigned char magic[sizeof kMomentumMagic];
  in.read_bytes(magic, sizeof magic, "the momentum state's magic number");
  if (!std::equal(std::begin(magic), std::end(magic), std::begin(kMomentumMagic))) {
    in.malformed("not an SGD momentum state");
  }
  buffers_ = in.read_shaped("momentum buffers", "momentum buffer");
}

void SGD::require_buffers_fit() const {
  if (momentum_ == 0.0f) return;
  if (buffers_.size() != parameters_.size()) {
    throw std::runtime_error("SGD.step: the optimizer state holds " + std::to_string(buffers_.size()) +
                             " momentum buffers but " + std::to_string(parameters_.size()) +
                             " parameters are registered");
  }
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const Matrix& w = parameters_[i]->data;
    if (buffers_[i].same_shape(w)) continue;
    throw std::runtime_error("SGD.step: parameter " + std::to_string(i) + " is " + autograd::shape_text(w) +
                             " but its momentum buffer is " + autograd::shape_text(buffers_[i]));
  }
}

void SGD::step() {
  require_gradients("SGD.step");
  require_buffers_fit();
  const bool plain = momentum_ == 0.0f && weight_decay_ == 0.0f;
  const Options options{learning_rate_, momentum_, nesterov_, weight_decay_};
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    Tensor* w = parameters_[i];
    if (!w->requires_grad) continue;
    float* values = w->data.data();
    const float* g = w->grad.data();
    float* buffer = momentum_ != 0.0f ? buffers_[i].data() : nullptr;
    autograd::for_element_blocks(w->data.size(), autograd::kMinLightBlock, [&](int64_t begin, int64_t end) {
      if (plain) {
        update_all(values + begin, g + begin, end - begin, learning_rate_);
      } else {
        update_all(values + begin, g + begin, buffer ? buffer + begin : nullptr, end - begin, options);
      }
    });
  }
}

}  // namespace varnik::core
