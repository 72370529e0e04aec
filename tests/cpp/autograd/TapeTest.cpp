/*
 * Exercises the tape as a list of ops plus an arena of tensors: ops are recorded and replayed in
 * either direction, and reset empties the list and rewinds the arena cursor while the tensors stay
 * for reuse. The ops here compute nothing; they write to a log owned by the test, which then shows
 * order and count. The last test covers the active tape that scopes set and restore.
 */
#include "autograd/ActiveTapeScope.h"
#include "autograd/Tape.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace varnik::autograd;

namespace {

// Logs id going forward and -id going backward, so an id of 0 would hide the direction. The log is
// borrowed and must outlive every replay.
struct CountingOp : Op {
  explicit CountingOp(std::vector<int>* log, int id) : log(log), id(id) {}
  void forward() override { log->push_back(id); }
  void backward() override { log->push_back(-id); }
  std::vector<int>* log;
  int id;
};

// An op whose backward replays the tape it is on.
struct ReplayingOp : Op {
  explicit ReplayingOp(Tape* tape) : tape(tape) {}
  void forward() override {}
  void backward() override { tape->replay_backward(); }
  Tape* tape;
};

}  // namespace

TEST(Tape, ReplaysForwardInOrderAndBackwardInReverse) {
  Tape tape;
  std::vector<int> log;
  for (int i = 1; i <= 3; ++i) tape.record_op(std::make_shared<CountingOp>(&log, i));
  tape.replay_forward();
  tape.replay_backward();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3, -3, -2, -1}));
}

TEST(Tape, BackwardFromInsideItsOwnBackwardIsRefusedAndTheTapeStaysUsable) {
  Tape tape;
  std::vector<int> log;
  tape.record_op(std::make_shared<CountingOp>(&log, 1));
  tape.record_op(std::make_shared<ReplayingOp>(&tape));
  EXPECT_THROW(tape.replay_backward(), std::runtime_error);
  // The replaying op was recorded last, so backward meets it first and throws before op 1 can log.
  EXPECT_TRUE(log.empty());

  // Drops both ops, so only op 2 runs next. A reentry guard still held after the throw would
  // refuse this second replay.
  tape.reset();
  tape.record_op(std::make_shared<CountingOp>(&log, 2));
  tape.replay_backward();
  EXPECT_EQ(log, (std::vector<int>{-2}));
}

TEST(Tape, AnOpMayReplayAnotherTape) {
  Tape inner;
  std::vector<int> log;
  inner.record_op(std::make_shared<CountingOp>(&log, 1));
  Tape outer;
  outer.record_op(std::make_shared<ReplayingOp>(&inner));
  outer.replay_backward();
  EXPECT_EQ(log, (std::vector<int>{-1}));
}

TEST(Tape, ArenaAddressesAreStableAcrossGrowthAndReset) {
  Tape tape;
  Tensor* first = tape.alloc_tensor(2, 2);
  for (int i = 0; i < 1000; ++i) tape.alloc_tensor(1, 1);
  tape.reset();
  // The cursor is back at slot 0, so the first request gets the first tensor; the arena still
  // counts 1 + 1000.
  EXPECT_EQ(tape.alloc_tensor(2, 2), first);
  EXPECT_EQ(tape.arena_size(), 1001u);
}

TEST(Tape, SameShapeReuseAllocatesNothing) {
  Tape tape;
  Tensor* t = tape.alloc_tensor(4, 4);
  const float* data = t->data.data();
  const float* grad = t->grad.data();
  tape.reset();
  tape.alloc_tensor(4, 4);
  EXPECT_EQ(t->data.data(), data);
  EXPECT_EQ(t->grad.data(), grad);
}

TEST(Tape, ZeroGradClearsWholeArenaIncludingBeyondCursor) {
  Tape tape;
  Tensor* a = tape.alloc_tensor(1, 2);
  Tensor* b = tape.alloc_tensor(1, 2);
  Tensor* c = tape.alloc_tensor(1, 2, false);
  a->grad.map().setConstant(1.0f);
  b->grad.map().setConstant(2.0f);
  tape.reset();
  // Takes slot 0 again, leaving b and c beyond the cursor when the gradients are cleared.
  tape.alloc_tensor(1, 2);
  tape.zero_grad();
  EXPECT_EQ(a->grad.map().sum(), 0.0f);
  EXPECT_EQ(b->grad.map().sum(), 0.0f);
  EXPECT_EQ(c->grad.size(), 0);
}

TEST(Tape, ReservesTenThousandOpsAndKeepsMore) {
  Tape tape;
  std::vector<int> log;
  auto op = std::make_shared<CountingOp>(&log, 1);
  for (int i = 0; i < 10001; ++i) tape.record_op(op);
  tape.replay_backward();
  EXPECT_EQ(log.size(), 10001u);
}

TEST(Tape, FailedAppendLeavesArenaAndCursorUnchanged) {
  Tape tape;
  tape.alloc_tensor(1, 1);
  // About 4.6e18 elements cannot be allocated; the cursor may advance only once the tensor exists.
  EXPECT_THROW(tape.alloc_tensor(INT32_MAX, INT32_MAX), std::bad_alloc);
  EXPECT_EQ(tape.arena_size(), 1u);
  EXPECT_EQ(tape.cursor(), 1u);
}

TEST(ActiveTapeScope, NestsAndRestoresOnException) {
  EXPECT_THROW(get_active_tape(), std::runtime_error);
  Tape outer;
  Tape inner;
  {
    ActiveTapeScope a(outer);
    try {
      ActiveTapeScope b(inner);
      EXPECT_EQ(get_active_tape(), &inner);
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    // Unwinding destroyed the inner scope before the handler ran, so the outer tape is active
    // again.
    EXPECT_EQ(get_active_tape(), &outer);
  }
  try {
    get_active_tape();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No active tape context.");
  }
}
