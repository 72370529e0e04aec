#pragma once
// Fully connected affine layer: output = input * W + b.
//
// W is input_dim x output_dim (one row per input feature), b is 1 x output_dim and
// is added to every row. forward takes an N x input_dim tensor on the active tape
// and returns a tape-owned N x output_dim tensor, recording a MatMulOp and then an
// AddBiasOp that adds the bias in place to the product: one arena slot holds
// both, and its gradient serves both ops. The layer owns W and b; the recorded ops point at them, so the layer
// must outlive every tape holding its ops. W is drawn at construction from the
// shared generator, or, given a seed, from a generator of its own seeded with it;
// b starts at zero. With input_dim left open, the first input's column count sets
// it and W is drawn then, by the same rule (FirstInput); until then the layer has
// no parameters to list.

#include "core/Layer.h"

#include "autograd/Matrix.h"
#include "layers/FirstInput.h"

#include <cstdint>
#include <optional>

namespace varnik::layers {

using autograd::Matrix;
using autograd::Tensor;

class DenseLayer : public core::Layer {
 public:
  // Glorot-style uniform weights over [-limit, limit], limit = sqrt(6 / (in + out)).
  // Sizes below 1 are refused with std::invalid_argument.
  DenseLayer(std::optional<int> input_dim, int output_dim, std::optional<uint32_t> seed = std::nullopt);

  Tensor* forward(Tensor* input) override;
  // { weight, bias }, or nothing before the weights are drawn
  std::vector<Tensor*> parameters() override;
  // { "bias", "weight" }, or nothing before the weights are drawn
  std::map<std::string, Tensor*> named_parameters() override;
  bool built() const override { return built_.done(); }

  Matrix get_weights() const { return weight_.data; }
  Matrix get_bias() const { return bias_.data; }

 private:
  // Draws W for input_dim inputs.
  void build(int input_dim);

  std::optional<uint32_t> seed_;
  Tensor weight_;
  Tensor bias_;
  FirstInput built_;
};

}  // namespace varnik::layers
