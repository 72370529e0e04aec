#include "layers/DenseLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/Random.h"
#include "autograd/ops/AddBiasOp.h"
#include "autograd/ops/MatMulOp.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace varnik::layers {

using autograd::Tape;

namespace {

int checked_dim(int dim, const char* name) {
  autograd::require_at_least("DenseLayer", name, dim, 1);
  return dim;
}

// Row-major: one generator output per weight, w = (limit * 2^-31) * float(x) - limit
// as a single fused multiply-add. float(x) may round up to 2^32, so +limit can occur.
void glorot_uniform(Matrix& weights, std::optional<uint32_t> seed) {
  const auto own = autograd::SeededGenerator::for_seed(seed);
  autograd::GeneratorLock lock(own.get());
  std::mt19937& generator = lock.engine();
  if (weights.rows() < 1 || weights.cols() < 1) return;
  const float limit = std::sqrt(6.0f / static_cast<float>(weights.rows() + weights.cols()));
  const float scale = limit * 0x1p-31f;
  float* w = weights.data();
  for (int64_t i = 0; i < weights.size(); ++i) w[i] = std::fma(scale, static_cast<float>(generator()), -limit);
}

// input_dim x output_dim weights drawn from the generator or, without an
// input_dim, none yet (build draws them). Checks both sizes, input_dim first.
Matrix initial_weights(std::optional<int> input_dim, int output_dim, std::optional<uint32_t> seed) {
  if (input_dim) checked_dim(*input_dim, "input_dim");
  checked_dim(output_dim, "output_dim");
  if (!input_dim) return Matrix::zeros(0, output_dim);
  Matrix weights = Matrix::zeros(*input_dim, output_dim);
  glorot_uniform(weights, seed);
  return weights;
}

}  // namespace

// The weights, the largest allocation, come first: sizes too large to allocate
// fail before the bias's memory is zeroed.
DenseLayer::DenseLayer(std::optional<int> input_dim, int output_dim, std::optional<uint32_t> seed)
    : seed_(seed),
      weight_(initial_weights(input_dim, output_dim, seed), true, true),
      bias_(Matrix::zeros(1, output_dim), true, false),
      built_(input_dim.has_value()) {}

void DenseLayer::build(int input_dim) {
  Tensor weight(Matrix::zeros(input_dim, weight_.data.cols()), true, true);
  glorot_uniform(weight.data, seed_);
  weight_ = std::move(weight);
}

Tensor* DenseLayer::forward(Tensor* input) {
  Tape& tape = *autograd::get_active_tape();
  Tensor& x = require_input(input, "DenseLayer");
  built_.run_once([&] {
    if (x.data.cols() < 1 || x.data.cols() > std::numeric_limits<int>::max()) {
      throw std::invalid_argument("DenseLayer.forward: input has " + std::to_string(x.data.cols()) +
                                  " columns, expected at least 1 to infer input_dim");
    }
    build(static_cast<int>(x.data.cols()));
  });
  const int64_t in_dim = weight_.data.rows();
  const int64_t out_dim = weight_.data.cols();
  if (x.data.cols() != in_dim) {
    throw std::invalid_argument("DenseLayer.forward: input has " + std::to_string(x.data.cols()) +
                                " columns, expected " + std::to_string(in_dim));
  }
  // The bias may have been reshaped from Python; refuse before recording anything.
  if (!bias_.data.has_shape(1, out_dim)) {
    throw std::invalid_argument("DenseLayer.forward: bias is " + autograd::shape_text(bias_.data) + ", expected " +
                                autograd::shape_text(1, out_dim));
  }
  // The bias is added in place to the product: one slot, and no pass that copies
  // the product forward or its gradient backward. The slot requires a gradient
  // when either op's operands do.
  const bool needs_grad =
      tape.record_ops() && (x.requires_grad || weight_.requires_grad || bias_.requires_grad);
  Tensor* output =
      tape.alloc_tensor(autograd::arena_extent(x.data.rows()), autograd::arena_extent(out_dim), needs_grad);
  tape.run_op(std::make_shared<autograd::ops::MatMulOp>(&x, &weight_, output));
  tape.run_op(std::make_shared<autograd::ops::AddBiasOp>(output, &bias_, output));
  return output;
}

std::vector<Tensor*> DenseLayer::parameters() {
  if (!built()) return {};
  return {&weight_, &bias_};
}

std::map<std::string, Tensor*> DenseLayer::named_parameters() {
  if (!built()) return {};
  return {{"bias", &bias_}, {"weight", &weight_}};
}

}  // namespace varnik::layers
