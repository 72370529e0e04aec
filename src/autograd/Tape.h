#pragma once
// Arena of transient tensors and log of recorded ops.
//
// The arena only grows at the back of a deque, so a tensor's address never
// changes while the tape lives. reset() rewinds the cursor and drops the op log;
// handing the slots out again in the same order with the same shapes allocates
// nothing. The op log has room for 10000 ops from construction on.
//
// A tape is used by one thread at a time. It is shared-owned (by Python, a
// JITGraph or Module::predict), which lets a tensor handed to Python keep it alive.

#include "autograd/Op.h"
#include "autograd/Tensor.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace varnik::autograd {

// An extent of an existing matrix as an arena size. Arena sizes are ints, and a
// tensor reshaped from Python can exceed them: std::bad_alloc, as for any size
// that cannot be represented.
int arena_extent(int64_t extent);

class Tape : public std::enable_shared_from_this<Tape> {
 public:
  explicit Tape(bool record_ops = true);
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;

  // The next arena slot shaped rows x cols. Its values are unspecified; its
  // gradient is zeroed when the slot requires one (requires_grad and recording).
  Tensor* alloc_tensor(int rows, int cols, bool requires_grad = true);
  // alloc_tensor with data's shape, then a copy of data's values.
  Tensor* push_tensor(const Matrix& data, bool requires_grad = true);
  Tensor* push_tensor(const float* values, int64_t rows, int64_t cols, bool requires_grad);
  // alloc_tensor with t's shape: the output slot of an op that keeps its input's shape.
  Tensor* alloc_like(const Tensor& t, bool requires_grad);

  // Keeps op only while recording.
  void record_op(const std::shared_ptr<Op>& op);
  // Runs op's forward now, then records it: how a layer adds each of its ops. An op
  // whose forward throws is not recorded.
  void run_op(const std::shared_ptr<Op>& op);
  void replay_forward();
  void replay_backward();
  void backward() { replay_backward(); }
  // Clears the gradient of every arena tensor that requires one, also beyond the
  // cursor, for the backward pass that follows. A gradient is not zeroed but left
  // unwritten (Tensor::grad_unwritten) when a recorded op lists it among its
  // gradient targets (Op::gradient_targets) and no op that lists nothing was
  // recorded after the tensor was handed out: every op that can write it then
  // assigns its first contribution. After a backward pass that ran to its end
  // none is left unwritten; one that throws zeroes those it left.
  void zero_grad();
  void reset();

  bool record_ops() const { return record_ops_; }
  void set_record_ops(bool record) { record_ops_ = record; }
  std::size_t op_count() const { return ops_.size(); }
  // The recorded ops, in recording order.
  const std::vector<std::shared_ptr<Op>>& ops() const { return ops_; }
  std::size_t arena_size() const { return arena_.size(); }
  std::size_t cursor() const { return cursor_; }
  // Bytes of values and gradients held by the slots handed out since the last
  // reset: the memory of the intermediates a forward pass made.
  std::size_t used_bytes() const;
  // Whether t is one of this tape's arena tensors.
  bool owns(const Tensor* t) const;
  // Keeps object alive until the next reset or the tape's end: recorded ops point
  // into the layer that made them, which may otherwise be a temporary.
  void retain(std::shared_ptr<const void> object);
  // Lets go of everything retain() kept, for an owner that will replay the tape no
  // more: a kept object (a Python op holding tensors of this tape) may itself keep
  // the tape alive, and the tape would then never be freed.
  void release_retained() { retained_.clear(); }

 private:
  std::deque<Tensor> arena_;
  std::size_t cursor_ = 0;
  // Declared before ops_ so that the ops die first.
  std::vector<std::shared_ptr<const void>> retained_;
  std::vector<std::shared_ptr<Op>> ops_;
  bool record_ops_;
  // The cursor when the last op that lists no gradient targets was recorded:
  // such an op may write the gradient of any slot below it.
  std::size_t unlisted_cursor_ = 0;
  // Scratch of zero_grad, sized while recording so that a replay allocates nothing.
  std::vector<Tensor*> candidates_;
  std::vector<Tensor*> targets_;
};

}  // namespace varnik::autograd
