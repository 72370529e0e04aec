#include "autograd/Tape.h"

#include "autograd/MissingArgument.h"
#include "autograd/ReentryGuard.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace varnik::autograd {

namespace {
constexpr std::size_t kReservedOps = 10000;
}

// 2147483647 is the largest extent that passes; 2147483648 throws instead of wrapping to a
// negative int.
int arena_extent(int64_t extent) {
  if (extent > INT32_MAX) throw std::bad_alloc();
  return static_cast<int>(extent);
}

Tape::Tape(bool record_ops) : record_ops_(record_ops) { ops_.reserve(kReservedOps); }

Tensor* Tape::alloc_tensor(int rows, int cols, bool requires_grad) {
  if (rows < 0 || cols < 0) {
    throw std::invalid_argument("Tape.alloc_tensor: sizes must be non-negative, got " +
                                shape_text(rows, cols));
  }
  const bool wants_grad = requires_grad && record_ops_;
  if (cursor_ < arena_.size()) {
    Tensor& t = arena_[cursor_];
    if (!t.data.has_shape(rows, cols)) t.data.resize(rows, cols);
    t.requires_grad = wants_grad;
    t.grad_unwritten = false;
    if (wants_grad) {
      if (!t.grad.has_shape(rows, cols)) t.grad.resize(rows, cols);
      t.grad.set_zero();
    }
    return &arena_[cursor_++];
  }
  // emplace_back gives the strong guarantee: on bad_alloc the arena is unchanged.
  arena_.emplace_back(Matrix(rows, cols), wants_grad, false);
  candidates_.reserve(arena_.size());
  return &arena_[cursor_++];
}

Tensor* Tape::push_tensor(const Matrix& data, bool requires_grad) {
  return push_tensor(data.data(), data.rows(), data.cols(), requires_grad);
}

Tensor* Tape::push_tensor(const float* values, int64_t rows, int64_t cols, bool requires_grad) {
  if (rows > INT32_MAX || cols > INT32_MAX) throw std::bad_alloc();
  Tensor* t = alloc_tensor(static_cast<int>(rows), static_cast<int>(cols), requires_grad);
  // An empty tensor skips the copy, since memcpy must not be given a null pointer even for zero
  // bytes.
  if (t->data.size() > 0) std::memcpy(t->data.data(), values, sizeof(float) * t->data.size());
  return t;
}

Tensor* Tape::alloc_like(const Tensor& t, bool requires_grad) {
  return alloc_tensor(arena_extent(t.data.rows()), arena_extent(t.data.cols()), requires_grad);
}

void Tape::record_op(const std::shared_ptr<Op>& op) {
  if (!op) throw MissingArgument("Tape.record_op: op must not be None");
  if (!record_ops_) return;
  targets_.clear();
  if (!op->gradient_targets(targets_)) unlisted_cursor_ = cursor_;
  ops_.push_back(op);
}

void Tape::run_op(const std::shared_ptr<Op>& op) {
  if (!op) throw MissingArgument("Tape.record_op: op must not be None");
  // Runs before recording, so a throw leaves the log as it was.
  op->forward();
  record_op(op);
}

// The replays index the log afresh at every step and hold a reference to the op
// being run: an op written in Python may record, reset or otherwise change this
// tape while it runs.
void Tape::replay_forward() {
  // The size is read again each time, so ops appended during the replay are run too.
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    std::shared_ptr<Op> op = ops_[i];
    op->forward();
  }
}

void Tape::replay_backward() {
  // An op's backward that replayed the tape again would run itself without end.
  ReentryGuard running(this, "Tape.backward: called from inside a running backward pass of the same tape "
                             "(an op's backward must not replay its own tape)");
  try {
    for (std::size_t i = ops_.size(); i > 0; --i) {
      if (i > ops_.size()) break;
      std::shared_ptr<Op> op = ops_[i - 1];
      op->backward();
    }
  } catch (...) {
    // What the failed pass left unwritten reads as zero, as after a plain zero_grad.
    for (Tensor& t : arena_) t.settle_grad();
    throw;
  }
}

void Tape::zero_grad() {
  // Candidates: slots that no op listing nothing can reach, sorted by address
  // so that each listed target is found by a binary search.
  candidates_.clear();
  for (std::size_t i = 0; i < arena_.size(); ++i) {
    Tensor& t = arena_[i];
    t.grad_unwritten = false;
    if (i >= unlisted_cursor_ && t.requires_grad && t.grad_matches()) candidates_.push_back(&t);
  }
  std::sort(candidates_.begin(), candidates_.end(), std::less<Tensor*>());
  for (std::size_t k = 0; k < ops_.size(); ++k) {
    targets_.clear();
    ops_[k]->gradient_targets(targets_);
    for (Tensor* t : targets_) {
      if (std::binary_search(candidates_.begin(), candidates_.end(), t, std::less<Tensor*>())) {
        t->grad_unwritten = true;
      }
    }
  }
  for (Tensor& t : arena_) {
    if (t.requires_grad && !t.grad_unwritten) t.grad.set_zero();
  }
}

void Tape::reset() {
  while (!ops_.empty()) ops_.pop_back();
  retained_.clear();
  cursor_ = 0;
  unlisted_cursor_ = 0;
}

void Tape::retain(std::shared_ptr<const void> object) {
  if (record_ops_ && object) retained_.push_back(std::move(object));
}

std::size_t Tape::used_bytes() const {
  std::size_t floats = 0;
  for (std::size_t i = 0; i < cursor_; ++i) {
    floats += static_cast<std::size_t>(arena_[i].data.size()) + static_cast<std::size_t>(arena_[i].grad.size());
  }
  return floats * sizeof(float);
}

// Compares addresses over the whole arena, so slots beyond the cursor count as owned; the cost
// grows with the arena size.
bool Tape::owns(const Tensor* t) const {
  for (const Tensor& candidate : arena_) {
    if (&candidate == t) return true;
  }
  return false;
}

}  // namespace varnik::autograd
