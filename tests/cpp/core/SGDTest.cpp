/*
 * Checks SGD by setting gradients by hand on tensors, registering the tensors' addresses, calling
 * step and comparing the values exactly. With momentum, set_parameters has to come before
 * load_state, because registering starts the buffers again from zero. Where a step, registration
 * or load is refused, the tests also check that what was held before is intact. State passes
 * through a real file, which saved_state writes and load_state fills with given bytes and reads
 * back.
 */
#include "core/SGD.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "autograd/ElementBlocks.h"
#include "EngineThreadsSupport.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace varnik::core;
using varnik::testing::tensor_of;
using varnik::autograd::Matrix;

TEST(SGD, StepsAgainstTheGradientAndKeepsIt) {
  SGD sgd(0.1f);
  Tensor w = tensor_of(1, 1, {1.0f});
  w.grad(0, 0) = 2.0f;
  sgd.set_parameters({&w});
  sgd.step();
  EXPECT_EQ(w.data(0, 0), 0.8f);
  EXPECT_EQ(w.grad(0, 0), 2.0f);
}

TEST(SGD, SkipsParametersWithoutRequiresGrad) {
  SGD sgd(0.1f);
  Tensor frozen = tensor_of(1, 2, {1.0f, 2.0f}, false);
  // The gradient is assigned by hand so that the skip is due to the flag and not to a missing
  // gradient; an update would give 0.5.
  frozen.grad = Matrix::zeros(1, 2);
  frozen.grad(0, 0) = 5.0f;
  sgd.set_parameters({&frozen});
  sgd.step();
  EXPECT_EQ(frozen.data(0, 0), 1.0f);
}

TEST(SGD, BlockAndTailElementsGetTheSameUpdate) {
  const std::vector<float> values{0.3f, -1.7f, 2.9f, 0.01f, -0.6f, 4.4f, 1.3f};
  const std::vector<float> grads{0.7f, 0.11f, -3.3f, 1e-3f, 2.5f, -0.9f, 0.33f};
  // Seven elements in one tensor are set against seven tensors of one element, which cannot fill a
  // vector block. Exact equality means that block and tail arithmetic must round alike.
  Tensor whole(Matrix(1, 7), true);
  std::vector<Tensor> singles;
  for (std::size_t k = 0; k < 7; ++k) {
    whole.data.data()[k] = values[k];
    whole.grad.data()[k] = grads[k];
    singles.push_back(tensor_of(1, 1, {values[k]}));
    singles.back().grad(0, 0) = grads[k];
  }
  SGD a(0.37f), b(0.37f);
  a.set_parameters({&whole});
  std::vector<Tensor*> pointers;
  // Addresses are taken once the vector is complete, since push_back may move its elements.
  for (Tensor& t : singles) pointers.push_back(&t);
  b.set_parameters(pointers);
  a.step();
  b.step();
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(whole.data.data()[k], singles[k].data(0, 0)) << k;
}

TEST(SGD, RefusesReshapedGradientBeforeUpdatingAnything) {
  SGD sgd(0.1f);
  Tensor good = tensor_of(1, 1, {1.0f});
  good.grad(0, 0) = 1.0f;
  Tensor reshaped = tensor_of(2, 2, {1.0f, 1.0f, 1.0f, 1.0f});
  sgd.set_parameters({&good, &reshaped});
  // The data changes shape after registration while the gradient stays 2x2. The valid tensor comes
  // first in the list, so step has to check the shapes before it updates anything; otherwise good
  // would become 0.9.
  reshaped.data.resize(3, 3);
  EXPECT_THROW(sgd.step(), std::invalid_argument);
  EXPECT_EQ(good.data(0, 0), 1.0f);
}

TEST(SGD, RegistrationRefusesMissingTensorsAndKeepsTheOldList) {
  SGD sgd(0.1f);
  Tensor w = tensor_of(1, 1, {1.0f});
  sgd.set_parameters({&w});
  EXPECT_THROW(sgd.set_parameters({&w, nullptr}), std::invalid_argument);
  ASSERT_EQ(sgd.parameters().size(), 1u);
  sgd.set_parameters(sgd.parameters());
  EXPECT_EQ(sgd.parameters(), std::vector<Tensor*>{&w});
}

TEST(SGD, HasNoStateToSaveOrLoad) {
  SGD sgd(0.1f);
  const std::string path = varnik::testing::scratch_path("sgd_state");
  BinaryWriter out(path, kOptimizerStateFileKind);
  sgd.save_state(out);
  out.commit();
  EXPECT_EQ(varnik::testing::file_bytes(path), "");
  // A plain SGD reads nothing from its state, so these bytes are neither consumed nor refused and
  // the position stays at 0.
  varnik::testing::write_file(path, "abc");
  BinaryReader in(path, kOptimizerStateFileKind);
  std::filesystem::remove(path);
  sgd.load_state(in);
  EXPECT_EQ(in.position(), 0u);
}

TEST(SGD, LearningRateCanBeReplaced) {
  SGD sgd(0.5f);
  EXPECT_EQ(sgd.get_learning_rate(), 0.5f);
  sgd.set_learning_rate(0.25f);
  Tensor w = tensor_of(1, 1, {1.0f});
  w.grad(0, 0) = 1.0f;
  sgd.set_parameters({&w});
  sgd.step();
  EXPECT_EQ(w.data(0, 0), 0.75f);
}

// Two steps of momentum, Nesterov momentum and weight decay on one element, with
// the arithmetic written out (fused where the update fuses).
TEST(SGD, MomentumNesterovAndWeightDecayFollowTheirFormula) {
  struct Case {
    float momentum;
    bool nesterov;
    float weight_decay;
  };
  for (const Case c : {Case{0.9f, false, 0.0f}, Case{0.5f, true, 0.0f}, Case{0.0f, false, 0.1f},
                       Case{0.8f, true, 0.25f}}) {
    SGD sgd(0.1f, c.momentum, c.nesterov, c.weight_decay);
    Tensor w = tensor_of(1, 1, {1.0f});
    sgd.set_parameters({&w});
    // These repeat the update by hand. With momentum 0.5 and Nesterov, gradient 2 gives buffer 2,
    // d = 0.5 * 2 + 2 = 3 and value 0.7; gradient -0.5 then gives buffer 0.5, d = -0.25 and value
    // 0.725.
    float value = 1.0f, buffer = 0.0f;
    for (float g : {2.0f, -0.5f}) {
      w.grad(0, 0) = g;
      sgd.step();
      // Decay uses the value from before the update and enters d, not the stored gradient, which
      // is why w.grad still equals g afterwards.
      float d = c.weight_decay != 0.0f ? std::fmaf(c.weight_decay, value, g) : g;
      if (c.momentum != 0.0f) {
        buffer = std::fmaf(c.momentum, buffer, d);
        d = c.nesterov ? std::fmaf(c.momentum, buffer, d) : buffer;
      }
      value = std::fmaf(-d, 0.1f, value);
      EXPECT_EQ(w.data(0, 0), value) << c.momentum << " " << c.nesterov << " " << c.weight_decay;
      EXPECT_EQ(w.grad(0, 0), g);
    }
    if (c.momentum != 0.0f) {
      EXPECT_EQ(sgd.momentum_buffers()[0](0, 0), buffer);
    }
  }
}

// Under zero gradients a buffer decays; once it would leave the normal range it
// is zero, in the vector blocks and the scalar tail alike, and the parameters stop.
TEST(SGD, AMomentumBufferDecayingBelowTheNormalRangeBecomesZero) {
  const float smallest = std::numeric_limits<float>::min();
  SGD sgd(1.0f, 0.9f, false, 0.0f);
  Tensor w(Matrix::zeros(1, 9), true);
  w.grad = Matrix::zeros(1, 9);
  // The first step leaves the buffers at the smallest normal float and, at learning rate 1, the
  // parameters at its negative. The second would make the buffers 0.9 times that, which is
  // subnormal; zero instead keeps the parameters where they are.
  for (int k = 0; k < 9; ++k) w.grad(0, k) = smallest;
  sgd.set_parameters({&w});
  sgd.step();
  w.grad.set_zero();
  sgd.step();
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(sgd.momentum_buffers()[0](0, k), 0.0f);
    EXPECT_EQ(w.data(0, k), -smallest);
  }
}

TEST(SGD, RegisteringRestartsTheMomentumBuffers) {
  SGD sgd(0.1f, 0.9f);
  Tensor w = tensor_of(1, 2, {1.0f, 2.0f});
  w.grad(0, 0) = 1.0f;
  sgd.set_parameters({&w});
  sgd.step();
  EXPECT_NE(sgd.momentum_buffers()[0](0, 0), 0.0f);
  sgd.set_parameters({&w});
  EXPECT_EQ(sgd.momentum_buffers()[0](0, 0), 0.0f);
  EXPECT_TRUE(SGD(0.1f).momentum_buffers().empty());  // none without momentum
}

TEST(SGD, RefusesOptionsOutOfRange) {
  EXPECT_THROW(SGD(0.1f, -0.5f), std::invalid_argument);
  EXPECT_THROW(SGD(0.1f, 1.5f), std::invalid_argument);
  EXPECT_THROW(SGD(0.1f, 0.0f, true), std::invalid_argument);
  EXPECT_THROW(SGD(0.1f, 0.0f, false, -1.0f), std::invalid_argument);
}

namespace {

std::string saved_state(SGD& sgd) {
  const std::string path = varnik::testing::scratch_path("sgd_momentum_state");
  BinaryWriter out(path, kOptimizerStateFileKind);
  sgd.save_state(out);
  out.commit();
  std::string bytes = varnik::testing::file_bytes(path);
  std::filesystem::remove(path);
  return bytes;
}

void load_state(SGD& sgd, const std::string& bytes) {
  const std::string path = varnik::testing::scratch_path("sgd_momentum_state");
  varnik::testing::write_file(path, bytes);
  BinaryReader in(path, kOptimizerStateFileKind);
  // Removed before loading, so that a load that throws leaves no file behind. The reader has been
  // opened by then and does not need the path again.
  std::filesystem::remove(path);
  sgd.load_state(in);
}

}  // namespace

TEST(SGD, MomentumStateHasItsLayoutAndRoundTrips) {
  SGD sgd(0.1f, 0.5f);
  Tensor w = tensor_of(1, 2, {1.0f, 2.0f});
  w.grad(0, 0) = 4.0f;
  w.grad(0, 1) = -2.0f;
  sgd.set_parameters({&w});
  sgd.step();  // buffers [4, -2]
  // Lengths are given because the bytes include zeros, where a plain C string would end. Numbers
  // are stored least significant byte first, and the whole state takes 4 + 3 * 8 + 2 * 4 = 36
  // bytes.
  std::string expected("\x53\x47\x44\xEE", 4);
  expected += std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0", 8) +
              std::string("\x02\0\0\0\0\0\0\0", 8);
  expected += std::string("\0\0\x80\x40", 4) + std::string("\0\0\0\xC0", 4);  // 4.0f, -2.0f
  EXPECT_EQ(saved_state(sgd), expected);

  SGD other(0.1f, 0.5f);
  Tensor v = tensor_of(1, 2, {1.0f, 2.0f});
  other.set_parameters({&v});
  load_state(other, expected);
  EXPECT_EQ(other.momentum_buffers()[0](0, 0), 4.0f);
  EXPECT_EQ(other.momentum_buffers()[0](0, 1), -2.0f);
}

TEST(SGD, AnEmptyStateLoadsAsZeroBuffers) {
  SGD sgd(0.1f, 0.9f);
  Tensor w = tensor_of(1, 2, {1.0f, 2.0f});
  w.grad(0, 0) = 1.0f;
  sgd.set_parameters({&w});
  sgd.step();
  load_state(sgd, "");  // what a checkpoint of an SGD without momentum holds
  EXPECT_EQ(sgd.momentum_buffers()[0](0, 0), 0.0f);
}

TEST(SGD, ForeignOrBrokenMomentumStatesAreRefusedAndChangeNothing) {
  SGD sgd(0.1f, 0.9f);
  Tensor w = tensor_of(1, 1, {1.0f});
  w.grad(0, 0) = 1.0f;
  sgd.set_parameters({&w});
  sgd.step();
  std::string good = saved_state(sgd);
  const std::string adam_like = std::string("\x05\0\0\0", 4) + std::string(8, '\0');
  // These are foreign leading bytes, a last float that is one byte short, and a state cut after
  // six bytes. The short float is noticed at the very end, so load_state must not touch the
  // buffers until everything has been read.
  for (const std::string& bad : {adam_like, good.substr(0, good.size() - 1), good.substr(0, 6)}) {
    EXPECT_THROW(load_state(sgd, bad), std::runtime_error);
    EXPECT_EQ(sgd.momentum_buffers()[0](0, 0), 1.0f);
  }
  // Buffers that do not fit the registered parameters are refused by step, as
  // Adam refuses moments that do not fit.
  Tensor wide = tensor_of(1, 3, {1.0f, 2.0f, 3.0f});
  // The saved state holds a buffer of one element, while this tensor needs three. load_state
  // accepts it, and step refuses before it updates the parameter.
  sgd.set_parameters({&wide});
  load_state(sgd, good);
  EXPECT_THROW(sgd.step(), std::runtime_error);
  EXPECT_EQ(wide.data(0, 0), 1.0f);
}

// Parameters long enough to be cut into blocks on the engine threads, an odd
// length and one just too short among them: every option's update gives one
// thread's bits at every thread count.
TEST(SGD, ParametersCutIntoBlocksGetOneThreadsBits) {
  struct Case {
    float momentum;
    bool nesterov;
    float weight_decay;
  };
  const int64_t min_block = varnik::autograd::kMinLightBlock;
  for (const Case c : {Case{0.0f, false, 0.0f}, Case{0.9f, true, 0.01f}, Case{0.5f, false, 0.0f}}) {
    std::vector<std::vector<float>> at_one;
    for (const int threads : {1, 2, 3}) {
      std::vector<Tensor> params;
      for (const int64_t count : {5 * min_block + 3, 2 * min_block - 1, int64_t{7}}) {
        // Seeds depend on the length and, for gradients, on the step, but not on the thread count,
        // so each run starts from the same values and sees the same gradients.
        params.emplace_back(varnik::testing::random_matrix(1, count, static_cast<uint32_t>(count)), true);
      }
      std::vector<Tensor*> pointers;
      for (Tensor& p : params) pointers.push_back(&p);
      SGD sgd(0.1f, c.momentum, c.nesterov, c.weight_decay);
      sgd.set_parameters(pointers);
      for (uint32_t step = 0; step < 2; ++step) {
        for (Tensor& p : params) p.grad = varnik::testing::random_matrix(1, p.data.cols(), 100 + step);
        varnik::testing::with_engine_threads(threads, [&] { sgd.step(); });
      }
      std::vector<std::vector<float>> result;
      for (const Tensor& p : params) result.push_back(varnik::testing::values_of(p.data));
      for (const Matrix& b : sgd.momentum_buffers()) result.push_back(varnik::testing::values_of(b));
      // One thread must come first in the list, since its result is the reference for the runs
      // with two and three.
      if (threads == 1) at_one = result;
      EXPECT_EQ(result, at_one) << "momentum " << c.momentum << ", " << threads << " threads";
    }
  }
}
