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
    : scale_(filled_row(checked_features(num_features, eps, momentum), 1.0f), true),
      shift_(filled_row(num_features, 0.0f), true),
      running_mean_(filled_row(num_features, 0.0f)),
      running_var_(filled_row(num_features, 1.0f)),
      momentum_(momentum),
      eps_(eps) {}

core::Tensor* BatchNorm1dLayer::forward(core::Tensor* input) {
  autograd::Tape& tape = *autograd::get_active_tape();
  core::Tensor& x = require_input(input, "BatchNorm1dLayer");
  if (x.data.cols() != scale_.data.cols()) {
    throw std::invalid_argument("BatchNorm1dLayer.forward: input has " + std::to_string(x.data.cols()) +
                                " columns, expected " + std::to_string(scale_.data.cols()));
  }
  const bool needs_grad = x.requires_grad || scale_.requires_grad || shift_.requires_grad;
  core::Tensor* out = tape.alloc_like(x, needs_grad);
  tape.run_op(std::make_shared<autograd::ops::BatchNorm1dOp>(&x, &scale_, &shift_, out, &running_mean_.data,
                                                             &running_var_.data, &training, momentum_, eps_));
  return out;
}

std::map<std::string, core::Tensor*> BatchNorm1dLayer::named_parameters() {
  return {{"weight", &scale_}, {"bias", &shift_}, {"running_mean", &running_mean_}, {"running_var", &running_var_}};
}

}  // namespace varnik::layers
