#include "layers/BatchNorm1dLayer.h"

#include "autograd/ActiveTapeScope.h"
#include "autograd/ArgumentChecks.h"
#include "autograd/ops/BatchNorm1dOp.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace varnik::layers {
namespace {

using autograd::Matrix;

// Checks every argument before the first tensor is built.
int checked_features(int num_features, float eps, float momentum) {
  autograd::require_at_least("BatchNorm1dLayer", "num_features", num_features, 1);
  autograd::require_non_negative("BatchNorm1dLayer", "eps", eps);
  autograd::require_in_range("BatchNorm1dLayer", "momentum", momentum, 0.0f, 1.0f);
  return num_features;
}

Matrix filled_row(int num_features, float value) {
  Matrix row(1, num_features);
  row.map().setConstant(value);
  return row;
}

}  // namespace

BatchNorm1dLayer::BatchNorm1dLayer(int num_features, float eps, float momentum)
    : scale(filled_row(checked_features(num_features, eps, momentum), 1.0f), true),
      shift(filled_row(num_features, 0.0f), true),
      running_mean(filled_row(num_features, 0.0f)),
      running_var(filled_row(num_features, 1.0f)),
      momentum(momentum),
      eps(eps) {}

core::Tensor* BatchNorm1dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "BatchNorm1dLayer");
  if (x.data.cols() != scale.data.cols()) {
    throw std::invalid_argument("BatchNorm1dLayer.forward: input has " + std::to_string(x.data.cols()) +
                                " columns, expected " + std::to_string(scale.data.cols()));
  }
  const bool needs_grad = x.requires_grad || scale.requires_grad || shift.requires_grad;
  core::Tensor* out = tape.alloc_like(x, needs_grad);
  tape.run_op(std::make_shared<autograd::ops::BatchNorm1dOp>(&x, &scale, &shift, out, &running_mean.data,
                                                             &running_var.data, &training, momentum, eps));
  return out;
}

std::map<std::string, core::Tensor*> BatchNorm1dLayer::named_parameters() {
  return {{"weight", &scale}, {"bias", &shift}, {"running_mean", &running_mean}, {"running_var", &running_var}};
}

}  // namespace varnik::layers
