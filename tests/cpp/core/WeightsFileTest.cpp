/*
 * Checks loading named tensors from a weights file when names and shapes must match the model's
 * exactly. Each test first writes a three-tensor file through the fixture, then loads it into
 * tensors holding zeros, so a copied value can be told from one left alone. A mismatch raises
 * invalid_argument with a list of the differences, a damaged file raises runtime_error, and in
 * both cases the model must stay unchanged.
 */
#include "core/WeightsFile.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

using varnik::autograd::Tensor;
using varnik::core::load_weights_file;
using varnik::core::save_weights_file;
using varnik::core::WeightsMatching;
using varnik::testing::expect_matrix_eq;
using varnik::testing::file_bytes;
using varnik::testing::matrix_of;
using varnik::testing::scratch_path;
using varnik::testing::tensor_of;
using varnik::testing::write_file;

namespace {

class StrictWeightsLoad : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so the scratch file doesn't outlive its test.
  void TearDown() override { std::filesystem::remove(path); }

  // Saves {"a": 1 x 2, "b": 2 x 1, "c": 1 x 1} with values unlike the model's.
  void save_file() {
    Tensor a = tensor_of(1, 2, {1.0f, 2.0f});
    Tensor b = tensor_of(2, 1, {3.0f, 4.0f});
    Tensor c = tensor_of(1, 1, {5.0f});
    // The local tensors are passed by address and must live until the save returns.
    save_weights_file(path, {{"a", &a}, {"b", &b}, {"c", &c}});
  }

  std::string path = scratch_path("strict_weights");
  Tensor a = tensor_of(1, 2, {0.0f, 0.0f});
  Tensor b = tensor_of(2, 1, {0.0f, 0.0f});
};

TEST_F(StrictWeightsLoad, LoadsAFileThatNamesExactlyTheModelsTensors) {
  save_file();
  Tensor c = tensor_of(1, 1, {0.0f});
  load_weights_file(path, {{"a", &a}, {"b", &b}, {"c", &c}}, WeightsMatching::strict);
  expect_matrix_eq(a.data, matrix_of(1, 2, {1.0f, 2.0f}));
  expect_matrix_eq(b.data, matrix_of(2, 1, {3.0f, 4.0f}));
  expect_matrix_eq(c.data, matrix_of(1, 1, {5.0f}));
}

TEST_F(StrictWeightsLoad, ListsEveryDifferenceAndChangesNothing) {
  save_file();
  Tensor wide = tensor_of(1, 3, {0.0f, 0.0f, 0.0f});
  Tensor d = tensor_of(1, 1, {0.0f});
  Tensor e = tensor_of(1, 1, {0.0f});
  // "a" loads, "b" has another shape, "c" is not in the model, "d" and "e" not in the file.
  const std::map<std::string, Tensor*> model{{"a", &a}, {"b", &wide}, {"d", &d}, {"e", &e}};
  try {
    load_weights_file(path, model, WeightsMatching::strict);
    // This failure is non-fatal, so the value checks after the catch still run.
    ADD_FAILURE() << "a mismatched file loaded";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Weights file does not match the model: " + path +
                                             " (missing from the file: d, e; unexpected in the file: c; "
                                             "shape mismatches: b (file 2 x 1, model 1 x 3))");
  }
  // "a" matches in name and shape, yet keeps its zeros: the comparison has to finish before the
  // first value is copied.
  expect_matrix_eq(a.data, matrix_of(1, 2, {0.0f, 0.0f}));
  expect_matrix_eq(wide.data, matrix_of(1, 3, {0.0f, 0.0f, 0.0f}));
}

TEST_F(StrictWeightsLoad, NamesAKindWithoutDifferencesAsNone) {
  save_file();
  try {
    load_weights_file(path, {{"a", &a}, {"b", &b}}, WeightsMatching::strict);
    ADD_FAILURE() << "a file with an extra entry loaded";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Weights file does not match the model: " + path +
                                             " (missing from the file: none; unexpected in the file: c; "
                                             "shape mismatches: none)");
  }
  // The same file loads tolerantly: the extra entry is skipped.
  load_weights_file(path, {{"a", &a}, {"b", &b}});
  expect_matrix_eq(a.data, matrix_of(1, 2, {1.0f, 2.0f}));
}

TEST_F(StrictWeightsLoad, AMalformedFileIsStillReportedAsSuch) {
  save_file();
  const std::string whole = file_bytes(path);
  // The names and shapes passed below match what was saved, so the missing last byte is the one
  // reason to refuse.
  write_file(path, whole.substr(0, whole.size() - 1));
  Tensor c = tensor_of(1, 1, {0.0f});
  // Neither of runtime_error and invalid_argument derives from the other, so this also proves that
  // the damage isn't reported as a mismatch.
  EXPECT_THROW(load_weights_file(path, {{"a", &a}, {"b", &b}, {"c", &c}}, WeightsMatching::strict),
               std::runtime_error);
  expect_matrix_eq(a.data, matrix_of(1, 2, {0.0f, 0.0f}));
}

}  // namespace
