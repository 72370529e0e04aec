#include "autograd/Product.h"

#include "autograd/EngineThreads.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnik::autograd {
namespace {

using testing::random_matrix;
using testing::values_of;

// dst (r x c) with inner dimension k, in the five forms the ops use. Large shapes
// are cut into blocks by rows or by columns, lengths not multiples of the block
// alignment included; small ones are not cut.
struct Shape {
  int64_t r, c, k;
};
const Shape kShapes[] = {{300, 40, 200}, {40, 300, 200}, {517, 129, 61}, {33, 1000, 90}, {8, 8, 8}, {1, 700, 2000}};

enum class Form { kAssign, kAssignAt, kAssignBt, kAddBt, kAddAt };

bool a_transposed(Form form) { return form == Form::kAssignAt || form == Form::kAddAt; }
bool b_transposed(Form form) { return form == Form::kAssignBt || form == Form::kAddBt; }
bool adds(Form form) { return form == Form::kAddBt || form == Form::kAddAt; }

// The operands of a form: a is r x k (k x r when transposed), b is k x c (c x k
// when transposed); dst starts random, so an assignment must overwrite all of it.
struct Operands {
  Operands(Form form, const Shape& s)
      : dst(random_matrix(s.r, s.c, 1)),
        a(a_transposed(form) ? random_matrix(s.k, s.r, 2) : random_matrix(s.r, s.k, 2)),
        b(b_transposed(form) ? random_matrix(s.c, s.k, 3) : random_matrix(s.k, s.c, 3)) {}
  Matrix dst, a, b;
};

Matrix compute(Form form, const Shape& s, int threads) {
  set_thread_engine_threads(threads);
  Operands m(form, s);
  const ConstMatrixMap a = std::as_const(m.a).map();
  const ConstMatrixMap b = std::as_const(m.b).map();
  switch (form) {
    case Form::kAssign: product_assign(m.dst.map(), a, b); break;
    case Form::kAssignAt: product_assign_at(m.dst.map(), a, b); break;
    case Form::kAssignBt: product_assign_bt(m.dst.map(), a, b); break;
    case Form::kAddBt: product_add_bt(m.dst.map(), a, b); break;
    case Form::kAddAt: product_add_at(m.dst.map(), a, b); break;
  }
  return m.dst;
}

// The direct definition in double precision.
Matrix direct(Form form, const Shape& s) {
  const Operands m(form, s);
  Matrix dst = m.dst;
  for (int64_t i = 0; i < s.r; ++i) {
    for (int64_t j = 0; j < s.c; ++j) {
      double sum = adds(form) ? m.dst(i, j) : 0.0;
      for (int64_t p = 0; p < s.k; ++p) {
        const double a = a_transposed(form) ? m.a(p, i) : m.a(i, p);
        const double b = b_transposed(form) ? m.b(j, p) : m.b(p, j);
        sum += a * b;
      }
      dst(i, j) = static_cast<float>(sum);
    }
  }
  return dst;
}

class ProductBlocks : public ::testing::TestWithParam<Form> {
 protected:
  void TearDown() override { set_thread_engine_threads(1); }
};

TEST_P(ProductBlocks, WholeProductsMatchTheDirectDefinition) {
  for (const Shape& s : kShapes) {
    const Matrix whole = compute(GetParam(), s, 1);
    const Matrix expected = direct(GetParam(), s);
    for (int64_t i = 0; i < whole.size(); ++i) {
      ASSERT_NEAR(whole.data()[i], expected.data()[i], 1e-4f * (1.0f + std::fabs(expected.data()[i])))
          << s.r << "x" << s.c << "x" << s.k << " at " << i;
    }
  }
}

TEST_P(ProductBlocks, CutProductsAgreeWithTheWholeProduct) {
  for (const Shape& s : kShapes) {
    const Matrix whole = compute(GetParam(), s, 1);
    for (int threads : {2, 3}) {
      const Matrix cut = compute(GetParam(), s, threads);
      const std::string where = std::to_string(s.r) + "x" + std::to_string(s.c) + "x" + std::to_string(s.k) +
                                " at " + std::to_string(threads) + " threads";
      for (int64_t i = 0; i < whole.size(); ++i) {
        ASSERT_NEAR(cut.data()[i], whole.data()[i], 1e-4f * (1.0f + std::fabs(whole.data()[i]))) << where;
      }
    }
  }
}

// Threads that find the pool busy run their blocks themselves: a setting gives
// the same bits whoever runs them.
TEST_P(ProductBlocks, ASettingGivesTheSameBitsWhicheverThreadsRunTheBlocks) {
  const Shape s{517, 129, 61};
  const std::vector<float> alone = values_of(compute(GetParam(), s, 2));
  std::vector<std::vector<float>> results(3);
  std::vector<std::thread> callers;
  for (auto& result : results) {
    callers.emplace_back([&] {
      for (int r = 0; r < 20; ++r) result = values_of(compute(GetParam(), s, 2));
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (const auto& result : results) EXPECT_EQ(result, alone);
}

INSTANTIATE_TEST_SUITE_P(Forms, ProductBlocks,
                         ::testing::Values(Form::kAssign, Form::kAssignAt, Form::kAssignBt, Form::kAddBt,
                                           Form::kAddAt));

}  // namespace
}  // namespace varnik::autograd
