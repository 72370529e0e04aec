#include "core/SGD.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <filesystem>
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
  frozen.grad = Matrix::zeros(1, 2);
  frozen.grad(0, 0) = 5.0f;
  sgd.set_parameters({&frozen});
  sgd.step();
  EXPECT_EQ(frozen.data(0, 0), 1.0f);
}

TEST(SGD, BlockAndTailElementsGetTheSameUpdate) {
  const std::vector<float> values{0.3f, -1.7f, 2.9f, 0.01f, -0.6f, 4.4f, 1.3f};
  const std::vector<float> grads{0.7f, 0.11f, -3.3f, 1e-3f, 2.5f, -0.9f, 0.33f};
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
