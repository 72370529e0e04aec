/*
 * Checks a table lookup against numbers worked out by hand: ids pick rows of weight, an optional
 * table adds one row per position, and backward sends each output gradient back to the rows it
 * came from.
 */
#include "autograd/ops/EmbeddingOp.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace varnik::testing;
using varnik::autograd::ops::EmbeddingOp;

TEST(EmbeddingOp, LooksUpRowsAddsPositionsAndScattersGradients) {
  Tensor ids = tensor_of(2, 2, {2, 0, 2, 2}, false);
  Tensor weight = tensor_of(3, 2, {1, 2, 3, 4, 5, 6});
  // Each batch row holds two tokens, so the row of 99s is past the last position and must stay out
  // of the output.
  Tensor positions = tensor_of(3, 2, {10, 20, 30, 40, 99, 99});
  Tensor out(Matrix(), true);
  EmbeddingOp op(&ids, &weight, &positions, &out);
  op.forward();
  expect_matrix_eq(out.data, matrix_of(2, 4, {15, 26, 31, 42, 15, 26, 35, 46}));

  out.grad = matrix_of(2, 4, {1, 2, 3, 4, 5, 6, 7, 8});
  op.backward();
  // id 2 three times, id 0 once, id 1 never; position p summed over the batch
  expect_matrix_eq(weight.grad, matrix_of(3, 2, {3, 4, 0, 0, 13, 16}));
  expect_matrix_eq(positions.grad, matrix_of(3, 2, {6, 8, 10, 12, 0, 0}));
}

TEST(EmbeddingOp, RefusesAnIdOutsideTheTableNamingItAndItsRow) {
  Tensor weight = tensor_of(3, 1, {1, 2, 3});
  Tensor out(Matrix(), true);
  // One past the end, negative and fractional; each sits in row 1.
  for (const float bad : {3.0f, -1.0f, 0.5f}) {
    Tensor ids = tensor_of(2, 2, {0, 1, 2, bad}, false);
    EmbeddingOp op(&ids, &weight, nullptr, &out);
    try {
      op.forward();
      ADD_FAILURE() << "id " << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("row 1 holds id"), std::string::npos) << e.what();
    }
  }
}
