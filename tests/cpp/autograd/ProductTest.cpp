#include "autograd/Product.h"

#include "autograd/EngineThreads.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace varnik::autograd {
namespace {

using testing::random_matrix;
using testing::values_of;

// dst (r x c) with inner dimension k, in the three forms the ops use. Large shapes
// are cut into blocks by rows or by columns, lengths not multiples of the block
// alignment included; small ones are not cut.
struct Shape {
  int64_t r, c, k;
};
const Shape kShapes[] = {{300, 40, 200}, {40, 300, 200}, {517, 129, 61}, {33, 1000, 90}, {8, 8, 8}, {1, 700, 2000}};

enum class Form { kAssign, kAddBt, kAddAt };

Matrix compute(Form form, const Shape& s, int threads) {
  set_thread_engine_threads(threads);
  Matrix dst = random_matrix(s.r, s.c, 1);
  if (form == Form::kAssign) {
    const Matrix a = random_matrix(s.r, s.k, 2), b = random_matrix(s.k, s.c, 3);
    product_assign(dst.map(), a.map(), b.map());
  } else if (form == Form::kAddBt) {
    const Matrix a = random_matrix(s.r, s.k, 2), b = random_matrix(s.c, s.k, 3);
    product_add_bt(dst.map(), a.map(), b.map());
  } else {
    const Matrix a = random_matrix(s.k, s.r, 2), b = random_matrix(s.k, s.c, 3);
    product_add_at(dst.map(), a.map(), b.map());
  }
  return dst;
}

class ProductBlocks : public ::testing::TestWithParam<Form> {
 protected:
  void TearDown() override { set_thread_engine_threads(1); }
};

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

INSTANTIATE_TEST_SUITE_P(Forms, ProductBlocks, ::testing::Values(Form::kAssign, Form::kAddBt, Form::kAddAt));

}  // namespace
}  // namespace varnik::autograd
