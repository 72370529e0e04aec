/*
 * Exercises the Adam optimizer by comparing its weights and moments with the same formula worked
 * out in plain float arithmetic, for the most part bit for bit. Small helpers build optimizer
 * state as raw little-endian bytes and pass it through a scratch file, so the tests can check the
 * stored layout and feed in truncated, oversized or malformed state. Later tests use a fixture
 * that loads chosen moments into an optimizer, keeps a flat copy beside it, steps both with the
 * same gradients and looks for the first differing element. Fixed seeds make runs at different
 * thread counts comparable.
 */
#include "core/Adam.h"

#include "autograd/ElementBlocks.h"
#include "EngineThreadsSupport.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace varnik::core;
using varnik::testing::tensor_of;
using varnik::autograd::Matrix;

namespace {


// Copies without a bounds check, so the gradient must already be allocated with at least as many
// elements as the list holds.
void set_grad(Tensor& t, std::initializer_list<float> values) {
  std::copy(values.begin(), values.end(), t.grad.data());
}

// Comparing bytes tells 0.0 from -0.0 and lets a NaN match itself, neither of which float equality
// does. The shape test comes first, so memcmp reads the same length from both.
bool bit_equal(const Matrix& a, const Matrix& b) {
  return a.same_shape(b) && std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

template <typename T>
void append_le(std::string& bytes, T value) {
  // Shifting makes the byte order the same on any host. Widening a negative value sign-extends it,
  // but only the low sizeof(T) bytes are written: int32_t{-1} becomes four 0xff bytes and
  // int32_t{1} becomes 01 00 00 00.
  const auto bits = static_cast<uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void append_floats(std::string& bytes, std::initializer_list<float> values) {
  for (float x : values) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    append_le(bytes, bits);
  }
}

// Goes through a real file because the writer works on a path. The commit has to come before the
// bytes are read back.
std::string saved(Adam& adam) {
  const std::string path = varnik::testing::scratch_path("adam_state");
  BinaryWriter out(path, kOptimizerStateFileKind);
  adam.save_state(out);
  out.commit();
  const std::string bytes = varnik::testing::file_bytes(path);
  std::filesystem::remove(path);
  return bytes;
}

// The scratch file is removed before load_state runs, so nothing is left behind when load_state
// throws, which many callers here expect it to do.
void load(Adam& adam, const std::string& bytes) {
  const std::string path = varnik::testing::scratch_path("adam_state");
  varnik::testing::write_file(path, bytes);
  BinaryReader in(path, kOptimizerStateFileKind);
  std::filesystem::remove(path);  // the open file stays readable
  adam.load_state(in);
}

// A two-parameter Adam that has taken two steps, with its state saved.
struct Trained {
  Tensor a = tensor_of(2, 3, {0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f});
  Tensor b = tensor_of(1, 2, {1.5f, -2.5f});
  Adam adam{0.01f};
  // The optimizer is given the addresses of a and b, so a Trained object has to stay where it was
  // built while adam is in use.
  Trained() {
    adam.set_parameters({&a, &b});
    // The second gradient is the first times -0.5, which leaves both moments nonzero. For a first
    // gradient g, m goes from 0.1 g to 0.09 g - 0.05 g = 0.04 g, and v from 0.001 g² to about
    // 0.00125 g².
    for (float scale : {1.0f, -0.5f}) {
      set_grad(a, {scale * 0.3f, scale * -1.1f, scale * 2.0f, scale * 0.05f, scale * -0.7f, scale * 9.0f});
      set_grad(b, {scale * -4.0f, scale * 0.25f});
      adam.step();
    }
  }
};

}  // namespace

// On the first step m is 0.1 g and v is 0.001 g², and the bias terms divide these by 0.1 and
// 0.001, leaving a move of lr * g / (|g| + 1e-8). The size of g cancels: 3.0 and 1e-3 both take
// the weight from 1 to about 0.99. For 1e-3 the epsilon shortens the move by only about 1e-7,
// inside the tolerance.
TEST(Adam, FirstStepMovesByTheLearningRateAgainstTheGradient) {
  Adam adam(0.01f);
  Tensor w = tensor_of(1, 4, {1.0f, 1.0f, 1.0f, 1.0f});
  set_grad(w, {3.0f, -0.5f, 1e-3f, -20.0f});
  adam.set_parameters({&w});
  adam.step();
  EXPECT_EQ(adam.step_count(), 1);
  for (int64_t j = 0; j < 4; ++j) {
    const float expected = w.grad(0, j) > 0 ? 0.99f : 1.01f;
    EXPECT_NEAR(w.data(0, j), expected, 1e-6f) << j;
  }
}

TEST(Adam, FollowsTheUpdateRuleExactly) {
  // Enough random elements that a different grouping or rounding shows up somewhere.
  const float lr = 0.05f;
  // One more than a power of two, so whole vector blocks leave an element over and the tail is
  // covered too.
  const int64_t n = 257;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  Tensor w(Matrix(1, n), true);
  for (int64_t k = 0; k < n; ++k) w.data.data()[k] = uniform(rng);
  std::vector<float> expected(w.data.data(), w.data.data() + n), m(n, 0.0f), v(n, 0.0f);
  Adam adam(lr);
  adam.set_parameters({&w});

  // The powers are kept in double but start from the float constants, since 0.9f widened to double
  // is not the double 0.9. The terms are rounded to float only after the subtraction from 1.
  double beta1_power = 1.0, beta2_power = 1.0;
  for (int step = 0; step < 3; ++step) {
    for (int64_t k = 0; k < n; ++k) w.grad.data()[k] = uniform(rng);
    adam.step();

    beta1_power *= static_cast<double>(0.9f);
    beta2_power *= static_cast<double>(0.999f);
    const auto c1 = static_cast<float>(1.0 - beta1_power);
    const float c2inv = 1.0f / static_cast<float>(1.0 - beta2_power);
    for (int64_t k = 0; k < n; ++k) {
      const float g = w.grad.data()[k];
      // Equal on paper to 0.9 m + 0.1 g, but rounded once in the subtraction and once in the fused
      // step. With m = 0 and g = 2 it gives 0.9 * -2 + 2 = 0.2. Another grouping can change the
      // last bit, which the exact comparisons below would report.
      m[k] = std::fmaf(0.9f, m[k] - g, g);
      v[k] = std::fmaf(0.999f, v[k] - g * g, g * g);
      // The first bias term multiplies the denominator instead of dividing m, which saves a
      // division and fixes where rounding happens.
      expected[k] = expected[k] - (m[k] * lr) / ((std::sqrt(v[k] * c2inv) + 1e-8f) * c1);
      ASSERT_EQ(w.data.data()[k], expected[k]) << "step " << step << " element " << k;
      ASSERT_EQ(adam.first_moments()[0].data()[k], m[k]);
      ASSERT_EQ(adam.second_moments()[0].data()[k], v[k]);
    }
    EXPECT_EQ(adam.exact_updates(), 0) << "ordinary values take the plain path";
  }
}

// The same seven numbers are updated once as one tensor and once as seven one-element tensors. A
// single element cannot fill a vector block, so any difference between block and tail arithmetic
// shows up as unequal results.
TEST(Adam, BlockAndTailElementsGetTheSameUpdate) {
  const std::vector<float> values{0.3f, -1.7f, 2.9f, 0.01f, -0.6f, 4.4f, 1.3f};
  const std::vector<float> grads{0.7f, 0.11f, -3.3f, 1e-3f, 2.5f, -0.9f, 0.33f};
  Tensor whole(Matrix(1, 7), true);
  std::vector<Tensor> singles;
  for (std::size_t k = 0; k < 7; ++k) {
    whole.data.data()[k] = values[k];
    singles.push_back(tensor_of(1, 1, {values[k]}));
  }
  // Addresses are taken only once singles is full, because push_back may move the tensors while
  // the vector grows.
  std::vector<Tensor*> pointers;
  for (Tensor& t : singles) pointers.push_back(&t);
  Adam a(0.02f), b(0.02f);
  a.set_parameters({&whole});
  b.set_parameters(pointers);
  for (float scale : {1.0f, -2.0f, 0.5f}) {
    for (std::size_t k = 0; k < 7; ++k) {
      whole.grad.data()[k] = scale * grads[k];
      singles[k].grad(0, 0) = scale * grads[k];
    }
    a.step();
    b.step();
  }
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(whole.data.data()[k], singles[k].data(0, 0)) << k;
    EXPECT_EQ(a.first_moments()[0].data()[k], b.first_moments()[k](0, 0)) << k;
    EXPECT_EQ(a.second_moments()[0].data()[k], b.second_moments()[k](0, 0)) << k;
  }
}

TEST(Adam, CountsStepsWithoutParameters) {
  Adam adam(0.1f);
  adam.step();
  adam.step();
  EXPECT_EQ(adam.step_count(), 2);
}

TEST(Adam, RegisteringRestartsMomentsAndCountEvenForTheSameList) {
  Trained t;
  // A copy of the list, so the argument does not alias the optimizer's own list while that is
  // being replaced.
  const std::vector<Tensor*> same = t.adam.parameters();
  t.adam.set_parameters(same);
  EXPECT_EQ(t.adam.step_count(), 0);
  ASSERT_EQ(t.adam.first_moments().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    for (const Matrix* m : {&t.adam.first_moments()[i], &t.adam.second_moments()[i]}) {
      EXPECT_TRUE(m->same_shape(same[i]->data));
      // Compared by bits, so a moment reset to -0.0 would fail as well.
      EXPECT_TRUE(bit_equal(*m, Matrix::zeros(m->rows(), m->cols())));
    }
  }
}

TEST(Adam, LeavesFrozenParametersAndTheirMomentsAlone) {
  Adam adam(0.1f);
  Tensor frozen = tensor_of(1, 2, {1.0f, 2.0f}, false);
  // The gradient is allocated and set to a nonzero value by hand. Otherwise the weight would stay
  // put for lack of a gradient, and the test would say nothing about the frozen flag.
  frozen.grad = Matrix::zeros(1, 2);
  frozen.grad(0, 0) = 3.0f;
  adam.set_parameters({&frozen});
  adam.step();
  EXPECT_EQ(frozen.data(0, 0), 1.0f);
  EXPECT_EQ(adam.first_moments()[0](0, 0), 0.0f);
}

// The layout is an int32 step count, a uint64 parameter count, then for each parameter its int64
// rows and columns followed by its first moments, and last the second moments of all parameters
// without shapes. The 0 x 3 tensor adds a shape but no floats, so the whole state is 60 bytes.
TEST(Adam, SavedStateHasTheDocumentedLayout) {
  Adam adam(0.1f);
  Tensor w = tensor_of(1, 2, {1.0f, 1.0f});
  Tensor empty(Matrix(0, 3), true);
  adam.set_parameters({&w, &empty});
  set_grad(w, {2.0f, -1.0f});
  adam.step();
  const Matrix& m = adam.first_moments()[0];
  const Matrix& v = adam.second_moments()[0];

  std::string expected;
  append_le(expected, int32_t{1});
  append_le(expected, uint64_t{2});
  append_le(expected, int64_t{1});
  append_le(expected, int64_t{2});
  append_floats(expected, {m(0, 0), m(0, 1)});
  append_le(expected, int64_t{0});
  append_le(expected, int64_t{3});
  append_floats(expected, {v(0, 0), v(0, 1)});
  EXPECT_EQ(saved(adam), expected);
  // Makes sure the layout was compared on real values; moments that were all zero would match in
  // any order.
  EXPECT_NE(m(0, 0), 0.0f);
}

TEST(Adam, SaveLoadRoundTripIsBitExactAndContinuesIdentically) {
  Trained original;
  const std::string bytes = saved(original.adam);

  // Weights are not part of the saved state, so the second optimizer needs tensors that start from
  // the same weights. The gradients left by the last training step come along and drive the extra
  // step on both sides.
  Tensor a = original.a, b = original.b;
  Adam restored(0.01f);
  restored.set_parameters({&a, &b});
  load(restored, bytes);
  EXPECT_EQ(restored.step_count(), 2);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(bit_equal(restored.first_moments()[i], original.adam.first_moments()[i]));
    EXPECT_TRUE(bit_equal(restored.second_moments()[i], original.adam.second_moments()[i]));
  }
  EXPECT_EQ(saved(restored), bytes);

  original.adam.step();
  restored.step();
  EXPECT_TRUE(bit_equal(a.data, original.a.data));
  EXPECT_TRUE(bit_equal(b.data, original.b.data));
}

TEST(Adam, TruncatedStateIsRefusedAndTheCurrentStateKept) {
  Trained source;
  const std::string bytes = saved(source.adam);
  Trained target;
  // A third step makes the target's state differ from the source's, so a load that replaced even
  // part of it before failing would show in the final comparison.
  target.adam.step();
  const std::string before = saved(target.adam);
  // Tries each proper prefix, the empty one included. The state is 108 bytes long, so the cuts
  // fall inside the counts, the shapes and both sets of moments.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_THROW(load(target.adam, bytes.substr(0, length)), std::runtime_error) << length;
  }
  EXPECT_EQ(saved(target.adam), before);
}

TEST(Adam, RecordSizeThatDoesNotFitIsAMemoryError) {
  Adam adam(0.1f);
  // Both element counts overflow 64 bits. 2^40 * 2^30 is 2^70, which wraps to 0, and twice the
  // int64 maximum wraps to -2, so an unchecked product would look small instead of huge.
  for (auto [rows, cols] : {std::pair<int64_t, int64_t>{int64_t{1} << 40, int64_t{1} << 30},
                            {std::numeric_limits<int64_t>::max(), 2}}) {
    std::string bytes;
    append_le(bytes, int32_t{1});
    append_le(bytes, uint64_t{1});
    append_le(bytes, rows);
    append_le(bytes, cols);
    EXPECT_THROW(load(adam, bytes), std::bad_alloc) << rows << " x " << cols;
  }
  EXPECT_EQ(adam.step_count(), 0);
  EXPECT_TRUE(adam.first_moments().empty());
}

TEST(Adam, ClaimedSizesAreBoundedByTheStream) {
  // Each of these claims far more than the stream holds; none may allocate it.
  std::string huge_count;
  append_le(huge_count, int32_t{1});
  append_le(huge_count, std::numeric_limits<uint64_t>::max());
  append_le(huge_count, int64_t{1});
  append_le(huge_count, int64_t{1});
  append_floats(huge_count, {1.0f});

  std::string huge_record;
  append_le(huge_record, int32_t{1});
  append_le(huge_record, uint64_t{1});
  // 2^40 x 4 is 2^42 floats, or 16 TiB, which still fits in 64 bits. The refusal must therefore
  // come from comparing the claim with the two floats present, and it is a runtime_error, not the
  // bad_alloc of an overflowing size.
  append_le(huge_record, int64_t{1} << 40);
  append_le(huge_record, int64_t{4});
  append_floats(huge_record, {1.0f, 2.0f});

  Adam adam(0.1f);
  EXPECT_THROW(load(adam, huge_count), std::runtime_error);
  EXPECT_THROW(load(adam, huge_record), std::runtime_error);
}

TEST(Adam, MalformedFieldsAreRefused) {
  std::string negative_count;
  // The rest of this state is valid, with zero parameters, so only the negative step count can
  // cause the refusal.
  append_le(negative_count, int32_t{-1});
  append_le(negative_count, uint64_t{0});

  std::string negative_shape;
  append_le(negative_shape, int32_t{1});
  append_le(negative_shape, uint64_t{1});
  // Two negative dimensions multiply to 6, so the sign is visible only in the dimensions
  // themselves.
  append_le(negative_shape, int64_t{-2});
  append_le(negative_shape, int64_t{-3});

  Adam adam(0.1f);
  EXPECT_THROW(load(adam, negative_count), std::runtime_error);
  EXPECT_THROW(load(adam, negative_shape), std::runtime_error);
}

// Loading accepts a state that does not match the registered parameters; the mismatch is reported
// by step. The first case has one parameter for two stored pairs. The second has a 3 x 2 parameter
// for a 2 x 3 record, where the element counts agree and only the shape tells them apart.
TEST(Adam, LoadedStateThatDoesNotFitIsRefusedBeforeTheStep) {
  Trained source;
  std::string two_pairs = saved(source.adam);

  Tensor w = tensor_of(2, 3, {1, 1, 1, 1, 1, 1});
  set_grad(w, {1, 1, 1, 1, 1, 1});
  Adam one(0.1f);
  one.set_parameters({&w});
  load(one, two_pairs);
  EXPECT_THROW(one.step(), std::runtime_error);

  Tensor x = tensor_of(3, 2, {1, 1, 1, 1, 1, 1});
  Tensor y = tensor_of(1, 2, {1, 1});
  Adam transposed(0.1f);
  transposed.set_parameters({&x, &y});
  load(transposed, two_pairs);
  EXPECT_THROW(transposed.step(), std::runtime_error);

  for (const Tensor* t : {&w, &x, &y}) {
    for (int64_t k = 0; k < t->data.size(); ++k) EXPECT_EQ(t->data.data()[k], 1.0f);
  }
  // This is the count that came with the loaded state: the refused step did not add to it.
  EXPECT_EQ(one.step_count(), 2);

  // Registering again starts over with a state that fits.
  one.set_parameters({&w});
  one.step();
  EXPECT_LT(w.data(0, 0), 1.0f);
}

TEST(Adam, ReshapedParametersAreRefusedBeforeTheStep) {
  Tensor w = tensor_of(1, 2, {1.0f, 1.0f});
  Tensor v = tensor_of(1, 1, {1.0f});
  set_grad(w, {1.0f, 1.0f});
  set_grad(v, {1.0f});
  Adam adam(0.1f);
  // The valid tensor is registered first, so a step that checked and updated one parameter at a
  // time would move v before it refused w.
  adam.set_parameters({&v, &w});

  // Three mismatches in turn: new data with the old gradient, data and gradient that agree with
  // each other but not with the 1 x 2 moments, and the old data shape with a gradient that is too
  // large.
  w.data = Matrix::zeros(2, 2);
  EXPECT_THROW(adam.step(), std::invalid_argument);
  w.grad = Matrix::zeros(2, 2);
  EXPECT_THROW(adam.step(), std::invalid_argument);
  w.data = Matrix::zeros(1, 2);
  EXPECT_THROW(adam.step(), std::invalid_argument);

  EXPECT_EQ(v.data(0, 0), 1.0f);
  EXPECT_EQ(adam.step_count(), 0);
}

// Elements whose moments, gradients or weights reach the subnormal range are
// updated by an emulation of the float arithmetic; these tests hold it to the
// plain float formula, bit for bit, on values chosen to meet subnormal operands
// and results, ties, zeros of both signs, overflow and NaN.
namespace {

float float_from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

// The values index kCrafted, so their order must match the order of its lists.
enum Role { kWeight, kFirstMoment, kSecondMoment, kGradient };

// Multiplies together the squares picked out by the exponent's binary digits: 5 is 101, giving
// base * base^4. An exponent of 0 returns 1. It needs at most 31 rounds, which matters for the
// random test's step numbers of up to two billion.
double power_by_squaring(double base, int32_t exponent) {
  double result = 1.0;
  for (auto e = static_cast<uint32_t>(exponent); e != 0; e >>= 1) {
    if (e & 1u) result *= base;
    base *= base;
  }
  return result;
}

// One step of the update as written, on float arithmetic, for step number t.
void plain_step(float lr, int32_t t, std::vector<float>& w, std::vector<float>& m, std::vector<float>& v,
                const std::vector<float>& g) {
  // t counts from 1. At 0 both bias terms would be zero, and the update would divide by them.
  const auto c1 = static_cast<float>(1.0 - power_by_squaring(0.9f, t));
  const float c2inv = 1.0f / static_cast<float>(1.0 - power_by_squaring(0.999f, t));
  for (std::size_t k = 0; k < w.size(); ++k) {
    m[k] = std::fmaf(0.9f, m[k] - g[k], g[k]);
    const float gg = g[k] * g[k];
    v[k] = std::fmaf(0.999f, v[k] - gg, gg);
    w[k] = w[k] - (m[k] * lr) / ((std::sqrt(v[k] * c2inv) + 1e-8f) * c1);
  }
}

// Parameters of the given shapes, their moments loaded through load_state with
// the given stored step count, next to a flat copy kept by the plain formula.
struct ExactPathFixture {
  // The optimizer is handed pointers into this vector, so it must not grow or be replaced after
  // the constructor.
  std::vector<Tensor> params;
  Adam adam;
  std::vector<float> w, m, v;
  int32_t steps;

  ExactPathFixture(float lr, int32_t stored_steps, const std::vector<std::pair<int64_t, int64_t>>& shapes,
                   const std::function<float(int)>& draw)
      : adam(0.0f), steps(stored_steps) {
    // Set after construction, which refuses rates out of range: the routing must
    // hold for any rate the engine can be handed, a scheduler's included.
    adam.set_learning_rate(lr);
    for (auto [rows, cols] : shapes) params.emplace_back(Matrix(rows, cols), true);
    std::vector<Tensor*> pointers;
    for (Tensor& p : params) {
      for (int64_t k = 0; k < p.data.size(); ++k) {
        // The order weight, first moment, second moment for each element is relied on: one test
        // works out the element's index by counting draws.
        w.push_back(draw(kWeight));
        m.push_back(draw(kFirstMoment));
        v.push_back(draw(kSecondMoment));
      }
      pointers.push_back(&p);
    }
    // Registering resets the moments and the step count, so it has to come before the load.
    adam.set_parameters(pointers);
    std::string state;
    append_le(state, stored_steps);
    append_le(state, static_cast<uint64_t>(params.size()));
    std::size_t offset = 0;
    for (const Tensor& p : params) {
      append_le(state, p.data.rows());
      append_le(state, p.data.cols());
      // Written as bit patterns, so subnormals, signed zeros and NaNs reach the optimizer
      // unchanged.
      for (int64_t k = 0; k < p.data.size(); ++k) append_le(state, std::bit_cast<uint32_t>(m[offset + k]));
      offset += static_cast<std::size_t>(p.data.size());
    }
    for (float x : v) append_le(state, std::bit_cast<uint32_t>(x));
    load(adam, state);
    scatter(w, [](Tensor& p) { return p.data.data(); });
  }

  // Cuts one flat vector into consecutive pieces, one for each parameter in registration order.
  // The target callback picks the buffer to fill, and flat must hold as many elements as all
  // parameters together.
  void scatter(const std::vector<float>& flat, const std::function<float*(Tensor&)>& target) {
    std::size_t offset = 0;
    for (Tensor& p : params) {
      std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(offset), p.data.size(), target(p));
      offset += static_cast<std::size_t>(p.data.size());
    }
  }

  // One step of both with the same gradients.
  void step(const std::vector<float>& g) {
    scatter(g, [](Tensor& p) { return p.grad.data(); });
    adam.step();
    // The count is raised before use, so a fixture built with 0 stored steps runs its first update
    // as step 1, matching the optimizer's own count.
    plain_step(adam.get_learning_rate(), ++steps, w, m, v, g);
  }

  // Index of the first element where Adam and the plain formula differ in any
  // bit of w, m or v, or -1.
  int64_t first_difference() const {
    // The index returned counts through all parameters laid end to end. With shapes 37 x 53 and 1
    // x 1100, element 5 of the second is 1961 + 5 = 1966. Comparing bits makes the sign of a zero
    // and the payload of a NaN count as differences.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const float* got[3] = {params[i].data.data(), adam.first_moments()[i].data(), adam.second_moments()[i].data()};
      const std::vector<float>* want[3] = {&w, &m, &v};
      for (int64_t k = 0; k < params[i].data.size(); ++k) {
        for (int j = 0; j < 3; ++j) {
          if (std::bit_cast<uint32_t>(got[j][k]) != std::bit_cast<uint32_t>((*want[j])[offset + k])) {
            return static_cast<int64_t>(offset) + k;
          }
        }
      }
      offset += static_cast<std::size_t>(params[i].data.size());
    }
    return -1;
  }

  // Needs a real index, not -1. The tests stream it into an assertion, and gtest evaluates that
  // message only on failure, when a difference was found. Hexfloat prints the values without
  // rounding.
  std::string describe(int64_t k, const std::vector<float>& g) const {
    std::ostringstream out;
    out << std::hexfloat << "element " << k << ": expected w " << w[k] << " m " << m[k] << " v " << v[k]
        << " (gradient " << g[k] << ")";
    return out.str();
  }
};

constexpr float kUnit = 0x1p-149f;  // the smallest subnormal

// Values meant to meet the subnormal range somewhere in the update, per role.
const std::vector<float> kCrafted[4] = {
    {kUnit, -3 * kUnit, float_from_bits(0x007fffffu), 0x1p-127f, 0.0f, -0.0f, 0x1p-126f, -1.5f * 0x1p-126f, 1e-30f,
     0x1p-110f, -0x1p-100f, 3e38f, -1e20f, 1e-3f},
    // 2^-127 times 0.9 ties on the subnormal grid; 1 to 5 units are where a moment
    // decaying under a zero gradient ends up stuck.
    {kUnit, 2 * kUnit, -3 * kUnit, 4 * kUnit, 5 * kUnit, 777 * kUnit, float_from_bits(0x807fffffu), 0x1p-127f,
     0.0f, -0.0f, 0x1p-126f, std::nextafter(0x1p-126f, 1.0f), 0x1p-80f, 0x1p-57f, -0x1p-58f, 1e30f, 3e38f},
    {kUnit, 9 * kUnit, float_from_bits(0x00400001u), 0.0f, -0.0f, 0x1p-126f, 0x1p-121f, 0x1p-119f, 1e-30f, 1e10f,
     3e38f},
    // 2^-75 squared is 2^-150, a tie to zero; 1e-20 squared is subnormal; 1e19
    // squared overflows.
    {0.0f, -0.0f, kUnit, -0x1p-127f, 1e-20f, -0x1p-63f, 0x1p-64f, 0x1p-75f, -1.5f * 0x1p-75f, 0x1p-57f, -0x1p-58f,
     1e19f, -3e38f},
};

// A crafted value for the role half the time, otherwise an ordinary one.
float crafted_or_ordinary(std::mt19937& rng, int role) {
  const std::vector<float>& pool = kCrafted[role];
  if (rng() % 2 == 0) return pool[rng() % pool.size()];
  const float x = std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
  // Ordinary moments are scaled down to sizes that gradients of this range would produce, and the
  // second moment is made non-negative because its square root is taken.
  if (role == kFirstMoment) return 1e-3f * x;
  if (role == kSecondMoment) return 1e-4f * std::fabs(x);
  return x;
}

}  // namespace

TEST(Adam, SubnormalReachingElementsFollowThePlainFormulaBitForBit) {
  struct Scenario {
    float lr;
    int32_t stored_steps;
  };
  // Learning rates from subnormal to huge (the lane test depends on lr), and step
  // counts from the first step to one where the bias terms have settled.
  const Scenario scenarios[] = {{1e-3f, 0},     {1e-3f, 5000},    {0.7f, 3}, {1e-30f, 100},
                                {3e-39f, 10},   {0.0f, 1},        {-0.01f, 2}, {2e20f, 7}};
  for (const Scenario& scenario : scenarios) {
    // to_string prints six decimals, so the tiniest rates appear as 0.000000 and the stored step
    // count tells the scenarios apart.
    SCOPED_TRACE("lr " + std::to_string(scenario.lr) + ", " + std::to_string(scenario.stored_steps) + " steps stored");
    std::mt19937 rng(23);
    ExactPathFixture f(scenario.lr, scenario.stored_steps, {{37, 53}, {1, 1100}},
                       [&](int role) { return crafted_or_ordinary(rng, role); });
    for (int step = 0; step < 4; ++step) {
      std::vector<float> g;
      for (std::size_t k = 0; k < f.w.size(); ++k) g.push_back(crafted_or_ordinary(rng, kGradient));
      f.step(g);
      const int64_t k = f.first_difference();
      ASSERT_EQ(k, -1) << "step " << step << ", " << f.describe(k, g);
      // The counter is read as the number for the latest step alone. The two bounds show that each
      // step of 3061 elements used both the emulation and the plain path, so neither went
      // untested.
      EXPECT_GT(f.adam.exact_updates(), 0);
      EXPECT_LT(f.adam.exact_updates(), static_cast<int64_t>(f.w.size()));
    }
  }
}

// Dead units' weights: a zero gradient and a first moment of a few units of the
// smallest subnormal, which 0.9 m rounds back to. Every such element is kept off
// the plain arithmetic, and one at 2^-125 of v, the shortcut's lower end, too.
TEST(Adam, StuckFirstMomentsUnderZeroGradientsFollowThePlainFormulaBitForBit) {
  for (const float lr : {1e-3f, 0.1f, 0.2f}) {
    SCOPED_TRACE("lr " + std::to_string(lr));
    int64_t drawn = 0;
    ExactPathFixture f(lr, 50, {{4, 16}}, [&](int role) {
      const int64_t k = drawn++ / 3;  // three roles are drawn per element
      // One to five units with alternating sign. 0.9 times 4 units is 3.6, which rounds back to 4;
      // 5 units drop to 4 on the first step and stay there.
      if (role == kFirstMoment) return (k % 2 ? -1.0f : 1.0f) * static_cast<float>(1 + k % 5) * kUnit;
      if (role == kSecondMoment) return k % 7 == 0 ? 0x1p-125f : 1e-6f * static_cast<float>(1 + k % 3);
      return 0.25f - 0.01f * static_cast<float>(k);
    });
    const std::vector<float> zeros(f.w.size(), 0.0f);
    const std::vector<float> signed_zeros(f.w.size(), -0.0f);
    for (const std::vector<float>* g : {&zeros, &signed_zeros, &zeros}) {
      f.step(*g);
      const int64_t k = f.first_difference();
      ASSERT_EQ(k, -1) << f.describe(k, *g);
      EXPECT_EQ(f.adam.exact_updates(), static_cast<int64_t>(f.w.size()));
    }
  }
}

TEST(Adam, RandomElementsAcrossTheRangeFollowThePlainFormulaBitForBit) {
  std::mt19937 rng(29);
  // Magnitudes from below the smallest subnormal (exponents clamp to it) to 2^40,
  // random signs (a negative v too, now and then), some exact zeros.
  auto random_value = [&](int role) {
    if (rng() % 20 == 0) return (rng() & 1) ? 0.0f : -0.0f;
    const int exponent = std::uniform_int_distribution<int>(-160, 40)(rng);
    // Exponents of -127 and below all land on biased exponent 0, the subnormal range: -160 + 127 =
    // -33 is clamped to 0. The largest, 40, gives 167, so infinities and NaNs, which need 255, are
    // not drawn here.
    const uint32_t biased = static_cast<uint32_t>(std::clamp(exponent + 127, 0, 254));
    uint32_t bits = (biased << 23) | (rng() & 0x7fffffu);
    // A second moment gets a random sign bit only once in fifty draws, so about one in a hundred
    // is negative. Its square root is NaN, and both sides must then agree on the NaN's bits.
    if (role != kSecondMoment || rng() % 50 == 0) bits |= rng() & 0x80000000u;
    return float_from_bits(bits);
  };
  int64_t exact = 0, updated = 0;
  for (int round = 0; round < 24; ++round) {
    const float lr = (rng() % 8 == 0 ? -1.0f : 1.0f) *
                     std::ldexp(1.0f + static_cast<float>(rng() % 1000) / 1000.0f,
                                std::uniform_int_distribution<int>(-140, 8)(rng));
    // A third of the rounds start at 0 to 4 stored steps, where the bias terms matter most. The
    // rest stay below two billion, so the cast and the later increments fit in int32_t.
    const auto stored_steps = static_cast<int32_t>(rng() % 3 == 0 ? rng() % 5 : rng() % 2000000000u);
    ExactPathFixture f(lr, stored_steps, {{250, 400}}, random_value);
    for (int step = 0; step < 2; ++step) {
      std::vector<float> g;
      for (std::size_t k = 0; k < f.w.size(); ++k) g.push_back(random_value(kGradient));
      f.step(g);
      const int64_t k = f.first_difference();
      ASSERT_EQ(k, -1) << "round " << round << " (lr " << std::hexfloat << lr << ", " << stored_steps
                       << " steps stored), step " << step << ", " << f.describe(k, g);
      exact += f.adam.exact_updates();
      updated += static_cast<int64_t>(f.w.size());
    }
  }
  // Over 24 rounds of two steps on 100,000 elements, 4.8 million updates in all, more than a fifth
  // must take the exact path and some must not, so the bit comparisons cover both.
  EXPECT_GT(exact, updated / 5);
  EXPECT_LT(exact, updated);
}

// The rate enters only the weight's formula, so every weight turns infinite or NaN while the
// moments follow their usual course. Crafted subnormals are still drawn, and yet none may be
// counted as an exact update.
TEST(Adam, NonFiniteLearningRateKeepsEveryElementOnThePlainPath) {
  for (float lr : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    std::mt19937 rng(31);
    ExactPathFixture f(lr, 4, {{8, 40}}, [&](int role) { return crafted_or_ordinary(rng, role); });
    std::vector<float> g;
    for (std::size_t k = 0; k < f.w.size(); ++k) g.push_back(crafted_or_ordinary(rng, kGradient));
    f.step(g);
    EXPECT_EQ(f.adam.exact_updates(), 0) << lr;
    const int64_t k = f.first_difference();
    EXPECT_EQ(k, -1) << lr << ", " << f.describe(k, g);
  }
}

// A parameter long enough to be cut into blocks on the engine threads (and one
// just too short, and an odd length): the plain formula's bits at every thread
// count, with as many elements taking the exact path as on one thread.
TEST(Adam, ParametersCutIntoBlocksFollowThePlainFormulaBitForBit) {
  const std::vector<std::pair<int64_t, int64_t>> shapes{
      {131, 257}, {1, 2 * varnik::autograd::kMinHeavyBlock - 1}, {3, 2 * varnik::autograd::kMinHeavyBlock + 5}};
  std::vector<int64_t> exact_at_one;
  // One thread has to come first, because its pass fills exact_at_one, which the later passes read
  // by step number.
  for (const int threads : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // Seeded again for each thread count, so all passes draw the same state and gradients.
    std::mt19937 rng(37);
    ExactPathFixture f(1e-3f, 20, shapes, [&](int role) { return crafted_or_ordinary(rng, role); });
    for (int step = 0; step < 3; ++step) {
      std::vector<float> g;
      for (std::size_t k = 0; k < f.w.size(); ++k) g.push_back(crafted_or_ordinary(rng, kGradient));
      varnik::testing::with_engine_threads(threads, [&] { f.step(g); });
      const int64_t k = f.first_difference();
      ASSERT_EQ(k, -1) << "step " << step << ", " << f.describe(k, g);
      if (threads == 1) exact_at_one.push_back(f.adam.exact_updates());
      EXPECT_EQ(f.adam.exact_updates(), exact_at_one[step]) << "step " << step;
    }
  }
  // Equal counts would prove little if they were all zero.
  EXPECT_GT(exact_at_one[0], 0);
}

// Both forms of weight decay on parameters cut into blocks: one thread's bits
// at every thread count.
TEST(Adam, WeightDecayOnParametersCutIntoBlocksGivesOneThreadsBits) {
  for (const bool decoupled : {false, true}) {
    std::vector<Matrix> at_one;
    for (const int threads : {1, 2, 3}) {
      Tensor p(varnik::testing::random_matrix(97, 401, 5), true);
      Tensor q(varnik::testing::random_matrix(1, 37, 6), true);
      Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, 0.05f, decoupled);
      adam.set_parameters({&p, &q});
      for (uint32_t step = 0; step < 3; ++step) {
        // The seeds depend on the step but not on the thread count, so each pass sees the same
        // three gradients.
        p.grad = varnik::testing::random_matrix(97, 401, 10 + step);
        q.grad = varnik::testing::random_matrix(1, 37, 20 + step);
        varnik::testing::with_engine_threads(threads, [&] { adam.step(); });
      }
      // Held by value, because at_one has to outlive the tensors and the optimizer, which are
      // built anew for each thread count. The one-thread pass compares the result with itself; the
      // later passes do the real check.
      const std::vector<Matrix> result{p.data, q.data, adam.first_moments()[0], adam.second_moments()[0]};
      if (threads == 1) at_one = result;
      for (std::size_t i = 0; i < result.size(); ++i) {
        EXPECT_TRUE(bit_equal(result[i], at_one[i])) << "decoupled " << decoupled << ", " << threads << " threads, " << i;
      }
    }
  }
}
