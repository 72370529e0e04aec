#pragma once
// Layer normalisation of every group of D consecutive columns (one token):
//   y = (x - mean) * rstd * weight + bias,  rstd = 1 / sqrt(var + eps),
// with the group's mean and biased variance.
//
// Shapes: x N x (L * D) for any L >= 1, weight 1 x D, bias 1 x D, out like x.
// forward sums each group's moments and then writes y, and keeps each group's
// mean and rstd (scratch of N * L floats, kept between calls). backward adds
// dy * xhat and dy into the weight and bias gradients, then sums the group's
// mean(g) and mean(g * xhat) and adds
//   dx = rstd * (g - mean(g) - xhat * mean(g * xhat)),  g = dy * weight,
// each only where required; dx is assigned when the tape left it unwritten
// (Op.h). Every sum over a group runs in LaneSum.h's eight lanes, so that the
// loops vectorize. The op holds non-owning pointers to tensors that must outlive
// it. Shapes are checked at every call; with unchanged shapes nothing is
// allocated. One thread at a time.

#include "autograd/Matrix.h"
#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <vector>

namespace varnik::autograd::ops {

class LayerNormOp : public Op {
 public:
  LayerNormOp(Tensor* x, Tensor* weight, Tensor* bias, Tensor* out, float eps)
      : x_(x), weight_(weight), bias_(bias), out_(out), eps_(eps) {}
  void forward() override;
  void backward() override;
  bool gradient_targets(std::vector<Tensor*>& targets) const override;

  // What an exporter reads of the recorded op.
  Tensor* input() const { return x_; }
  Tensor* weight() const { return weight_; }
  Tensor* bias() const { return bias_; }
  Tensor* output() const { return out_; }
  float eps() const { return eps_; }

 private:
  // The number of groups in x, after checking every shape the op relies on.
  int64_t checked_groups(const char* where) const;

  Tensor* x_;
  Tensor* weight_;
  Tensor* bias_;
  Tensor* out_;
  float eps_;
  // Per group: the mean and 1 / sqrt(var + eps) of the last forward.
  Matrix mean_;
  Matrix rstd_;
};

}  // namespace varnik::autograd::ops
