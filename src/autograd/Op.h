#pragma once
// A differentiable primitive recorded on a tape.
//
// An op is constructed with everything it reads and writes (raw tensor pointers,
// flags, hyper-parameters). forward() computes its outputs from its inputs and may
// run many times (once when recorded, again at every forward replay); backward()
// adds its contribution to the gradients of its inputs. Ops are owned through
// std::shared_ptr<Op>.
//
// An op may also list the tensors whose gradients its backward writes
// (gradient_targets). Listing them is a promise: backward writes no other
// gradient, writes every listed one that requires a gradient, and asks each
// Tensor::take_unwritten (or settle_grad) before writing, assigning its
// contribution to an unwritten gradient instead of adding it. The tape then
// leaves such gradients unwritten in zero_grad rather than zeroing them. An op
// that lists nothing (the default, and every op written in Python) may write any
// gradient, and the tape zeroes every one it could reach.

#include <vector>

namespace varnik::autograd {

struct Tensor;

class Op {
 public:
  virtual ~Op() = default;
  virtual void forward() = 0;
  virtual void backward() = 0;
  // Appends the tensors whose gradients backward writes and returns true, for an
  // op that keeps the promise above; false (appending nothing) otherwise.
  virtual bool gradient_targets(std::vector<Tensor*>& targets) const {
    (void)targets;
    return false;
  }
};

}  // namespace varnik::autograd
