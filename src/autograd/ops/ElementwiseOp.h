#pragma once
// An op that maps every element of its input through one function:
// out[i][j] = f(input[i][j]).
//
// Shapes: input N x M, out N x M (resized to the input's shape when it differs).
// backward: input.grad[i][j] += rule.gradient(x, y, g), with x the input, y the
// output of the latest forward and g = out.grad[i][j]; nothing happens when the
// input does not require a gradient. Stale shapes (the input, its gradient, the
// output or its gradient changed after forward) throw std::invalid_argument
// naming the op.
//
// A Rule is a small copyable struct (see Activations.h) with:
//   static constexpr const char* kOp;      the op's name in messages
//   static constexpr const char* kLayer;   the layer's name, in messages and in Python
//   float value(float x) const;            f(x)
//   float gradient(float x, float y, float g) const;   g * f'(x), from x or y
//   static constexpr int64_t kMinBlock;    the shortest block worth a thread of its own:
//                                          kMinLightBlock or kMinHeavyBlock (ElementBlocks.h)
// and whatever hyper-parameters its constructor takes (copied, never changed).
// The op holds non-owning pointers to tape-owned tensors. Large tensors are
// passed over in blocks on the engine threads (ElementBlocks.h); every element
// is computed alone, so the values do not depend on the cut.

#include "autograd/ElementBlocks.h"
#include "autograd/Op.h"
#include "autograd/Tensor.h"
#include "autograd/Vectorize.h"
#include "autograd/ops/OpChecks.h"

#include <cstdint>
#include <utility>

namespace varnik::autograd::ops {

template <class Rule>
OSTREL_TEMPLATE_CLONES void map_values(Rule rule, const float* __restrict x, float* __restrict y, int64_t count) {
  for (int64_t k = 0; k < count; ++k) y[k] = rule.value(x[k]);
}

template <class Rule>
OSTREL_TEMPLATE_CLONES void add_gradients(Rule rule, const float* __restrict x, const float* __restrict y,
                                          const float* __restrict dy, float* __restrict dx, int64_t count) {
  for (int64_t k = 0; k < count; ++k) dx[k] += rule.gradient(x[k], y[k], dy[k]);
}

template <class Rule>
class ElementwiseOp : public Op {
 public:
  // The arguments after the two tensors construct the rule.
  template <class... RuleArguments>
  ElementwiseOp(Tensor* input, Tensor* out, RuleArguments&&... rule_arguments)
      : input_(input), out_(out), rule_(std::forward<RuleArguments>(rule_arguments)...) {}

  // What an exporter reads of the recorded op.
  Tensor* input() const { return input_; }
  Tensor* output() const { return out_; }
  const Rule& rule() const { return rule_; }

  void forward() override {
    prepare_output(*out_, input_->data.rows(), input_->data.cols());
    const float* x = input_->data.data();
    float* y = out_->data.data();
    for_element_blocks(input_->data.size(), Rule::kMinBlock,
                       [&](int64_t begin, int64_t end) { map_values(rule_, x + begin, y + begin, end - begin); });
  }

  void backward() override {
    if (!input_->requires_grad) return;
    require_grad_shape(*input_, Rule::kOp, "input");
    require_shape(*out_, input_->data.rows(), input_->data.cols(), Rule::kOp, "output");
    require_grad_shape(*out_, Rule::kOp, "output");
    const float* x = input_->data.data();
    const float* y = out_->data.data();
    const float* dy = out_->grad.data();
    float* dx = input_->grad.data();
    for_element_blocks(input_->data.size(), Rule::kMinBlock, [&](int64_t begin, int64_t end) {
      add_gradients(rule_, x + begin, y + begin, dy + begin, dx + begin, end - begin);
    });
  }

 private:
  Tensor* input_;
  Tensor* out_;
  Rule rule_;
};

}  // namespace varnik::autograd::ops
