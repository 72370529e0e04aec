/*
 * Checks self-attention over packed rows: a row is one token with query, key and value side by
 * side, and a fixed number of consecutive rows forms a sequence. Forward gives one output row per
 * token, and backward returns the gradient to the single packed tensor. The cases cover full and
 * causal masking, and results that must not change with the thread count.
 */
#include "autograd/ops/AttentionOp.h"

#include "autograd/EngineThreads.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using namespace varnik::testing;
using varnik::autograd::engine_threads;
using varnik::autograd::set_engine_threads;
using varnik::autograd::ops::AttentionOp;

TEST(AttentionOp, OneHeadOfTwoTokensByHand) {
  // q = k = [1] and [0]: scores [1, 0; 0, 0] (scale 1/sqrt(1)); v = [2] and [4].
  Tensor qkv = tensor_of(2, 3, {1, 1, 2, 0, 0, 4});
  Tensor out(Matrix(), true);
  AttentionOp full(&qkv, &out, 2, 1, false);
  full.forward();
  const float e = std::exp(1.0f);
  // Softmax of the scores [1, 0] weights the values 2 and 4 by e / (e + 1) and 1 / (e + 1), about
  // 2.54.
  EXPECT_FLOAT_EQ(out.data(0, 0), (e * 2 + 4) / (e + 1));
  // A zero query scores both tokens alike, giving the mean of 2 and 4. The causal case agrees,
  // since the last token sees the whole sequence.
  EXPECT_FLOAT_EQ(out.data(1, 0), 3.0f);
  AttentionOp causal(&qkv, &out, 2, 1, true);
  causal.forward();
  EXPECT_FLOAT_EQ(out.data(0, 0), 2.0f);  // the first token sees only itself
  EXPECT_FLOAT_EQ(out.data(1, 0), 3.0f);
}

class AttentionOpGradient : public ::testing::TestWithParam<bool> {};

TEST_P(AttentionOpGradient, MatchesCentralDifferences) {
  std::mt19937 generator(5);
  // 2 samples of 3 tokens, 2 heads of width 2
  Tensor qkv(random_matrix(6, 12, generator), true);
  Tensor out(Matrix(), true);
  AttentionOp op(&qkv, &out, 3, 2, GetParam());
  op.forward();
  // 2 heads of width 2 give 4 output columns, a third of the 12 packed ones.
  const Matrix seed = random_matrix(6, 4, generator);
  out.grad = seed;
  op.backward();
  expect_gradient_matches(qkv.data, qkv.grad, {0, 3, 5, 9, 14, 22, 30, 41, 47, 60, 71}, out, seed,
                          [&] { op.forward(); });
}

INSTANTIATE_TEST_SUITE_P(CausalOrNot, AttentionOpGradient, ::testing::Bool());

TEST(AttentionOp, ResultsDoNotDependOnTheThreadCount) {
  const int saved = engine_threads();
  std::mt19937 generator(8);
  // 5 sequences of 4 tokens do not divide evenly between two threads.
  const Matrix values = random_matrix(5 * 4, 3 * 8, generator);
  const Matrix seed = random_matrix(5 * 4, 8, generator);
  Matrix forward[2];
  Matrix backward[2];
  for (int threads : {1, 2}) {
    set_engine_threads(threads);
    Tensor qkv(values, true);
    Tensor out(Matrix(), true);
    AttentionOp op(&qkv, &out, 4, 2, true);
    op.forward();
    out.grad = seed;
    op.backward();
    forward[threads - 1] = out.data;
    backward[threads - 1] = qkv.grad;
  }
  // The thread count outlives this test, so it is put back for the ones that follow.
  set_engine_threads(saved);
  expect_matrix_eq(forward[0], forward[1]);
  expect_matrix_eq(backward[0], backward[1]);
}

TEST(AttentionOp, RefusesRowsThatAreNotWholeSequences) {
  Tensor qkv(Matrix::zeros(5, 6), true);
  Tensor out(Matrix(), true);
  // 5 rows in sequences of 2 leave one token over; the 6 columns are valid.
  AttentionOp op(&qkv, &out, 2, 1, false);
  EXPECT_THROW(op.forward(), std::invalid_argument);
}
