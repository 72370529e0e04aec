#pragma once
// The fixed receivers the fuzz targets load into.
//
// FuzzModel: a Module with a DenseLayer(3, 4) "fc" and a BatchNorm1dLayer(4) "bn"
// (keys bn.bias, bn.running_mean, bn.running_var, bn.weight, fc.bias, fc.weight),
// built from seed 1 so that every run starts from the same values. Module's forward
// is pure virtual; this one runs fc, then bn.
//
// AdamParameters: four tensors that cover the update's branches (a matrix, a row,
// a tensor without gradient, an empty tensor), with fixed values and gradients.

#include "autograd/Random.h"
#include "autograd/Tensor.h"
#include "core/Module.h"
#include "layers/BatchNorm1dLayer.h"
#include "layers/DenseLayer.h"

#include <memory>
#include <vector>

namespace varnik::fuzz {

class FuzzModel : public core::Module {
 public:
  FuzzModel() {
    autograd::set_seed(1);
    dense_ = std::make_shared<layers::DenseLayer>(3, 4);
    norm_ = std::make_shared<layers::BatchNorm1dLayer>(4, 1e-5f, 0.1f);
    register_module("fc", dense_);
    register_module("bn", norm_);
  }

  autograd::Tensor* forward(autograd::Tensor* input) override { return norm_->forward(dense_->forward(input)); }

 private:
  std::shared_ptr<layers::DenseLayer> dense_;
  std::shared_ptr<layers::BatchNorm1dLayer> norm_;
};

struct AdamParameters {
  AdamParameters() {
    fill(matrix, 0.5f, 0.25f);
    fill(row, -1.0f, 2.0f);
    fill(frozen, 3.0f, 0.0f);
  }

  std::vector<autograd::Tensor*> list() { return {&matrix, &row, &frozen, &empty}; }

  autograd::Tensor matrix{autograd::Matrix(2, 3), true};
  autograd::Tensor row{autograd::Matrix(1, 3), true};
  autograd::Tensor frozen{autograd::Matrix(1, 1), false};
  autograd::Tensor empty{autograd::Matrix(0, 4), true};

 private:
  static void fill(autograd::Tensor& t, float value, float gradient) {
    for (int64_t k = 0; k < t.data.size(); ++k) t.data.data()[k] = value + static_cast<float>(k);
    for (int64_t k = 0; k < t.grad.size(); ++k) t.grad.data()[k] = gradient - static_cast<float>(k);
  }
};

}  // namespace varnik::fuzz
