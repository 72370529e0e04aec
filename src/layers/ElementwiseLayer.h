#pragma once
// A parameter-free layer recording one ElementwiseOp<Rule> per forward. The
// output has the input's shape and lives on the active tape; it requires a
// gradient when the tape records ops and the input requires one. The rule
// (with its hyper-parameters, checked by its constructor) is copied into every op.

#include "autograd/ActiveTapeScope.h"
#include "autograd/ops/Activations.h"
#include "core/Layer.h"

#include <memory>
#include <utility>

namespace varnik::layers {

template <class Rule>
class ElementwiseLayer : public core::Layer {
 public:
  // The arguments construct the rule.
  template <class... RuleArguments>
  explicit ElementwiseLayer(RuleArguments&&... rule_arguments)
      : rule_(std::forward<RuleArguments>(rule_arguments)...) {}

  core::Tensor* forward(core::Tensor* input) override {
    autograd::Tape& tape = *autograd::get_active_tape();
    core::Tensor& x = require_input(input, Rule::kLayer);
    core::Tensor* out = tape.alloc_like(x, x.requires_grad);
    tape.run_op(std::make_shared<autograd::ops::ElementwiseOp<Rule>>(&x, out, rule_));
    return out;
  }

  // The hyper-parameters, for copying the layer.
  const Rule& rule() const { return rule_; }

 private:
  Rule rule_;
};

// The names the engine's own code and tests use.
using ReLULayer = ElementwiseLayer<autograd::ops::ReLURule>;
using LeakyReLULayer = ElementwiseLayer<autograd::ops::LeakyReLURule>;
using SigmoidLayer = ElementwiseLayer<autograd::ops::SigmoidRule>;
using TanhLayer = ElementwiseLayer<autograd::ops::TanhRule>;
using GELULayer = ElementwiseLayer<autograd::ops::GELURule>;

}  // namespace varnik::layers
