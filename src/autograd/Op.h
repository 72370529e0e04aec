#pragma once
// A differentiable primitive recorded on a tape.
//
// An op is constructed with everything it reads and writes (raw tensor pointers,
// flags, hyper-parameters). forward() computes its outputs from its inputs and may
// run many times (once when recorded, again at every forward replay); backward()
// adds its contribution to the gradients of its inputs. Ops are owned through
// std::shared_ptr<Op>.

namespace varnik::autograd {

class Op {
 public:
  virtual ~Op() = default;
  virtual void forward() = 0;
  virtual void backward() = 0;
};

}  // namespace varnik::autograd
