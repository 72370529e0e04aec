// Writes the seed corpora: valid files as the engine writes them.
//   fuzz_write_seeds WEIGHTS_DIR ADAM_DIR

#include "FuzzModel.h"
#include "core/Adam.h"
#include "core/WeightsFile.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace {

using varnik::autograd::Matrix;
using varnik::autograd::Tensor;
using varnik::core::Adam;
using varnik::fuzz::AdamParameters;
using varnik::fuzz::FuzzModel;

void write_weights(const std::filesystem::path& dir) {
  FuzzModel model;
  model.save_weights((dir / "model.osw").string());

  std::map<std::string, Tensor*> tensors = model.named_parameters();
  // An empty entry list gives a weights file without any tensors.
  varnik::core::save_weights_file((dir / "empty.osw").string(), {});
  // Another model's file: an entry the receiver lacks, and one of another shape.
  Tensor extra(Matrix::zeros(2, 2));
  // 3 x 5 holds 15 values, while a weight for DenseLayer(3, 4) holds 12, so this entry cannot fit
  // the receiver under either orientation.
  Tensor wide(Matrix::zeros(3, 5));
  varnik::core::save_weights_file((dir / "other_model.osw").string(),
                                  {{"fc.bias", tensors.at("fc.bias")}, {"head.weight", &extra}, {"fc.weight", &wide}});
  // Holds two of the model's six keys, so the seed reaches the handling of absent entries.
  varnik::core::save_weights_file((dir / "partial.osw").string(),
                                  {{"bn.running_mean", tensors.at("bn.running_mean")},
                                   {"bn.running_var", tensors.at("bn.running_var")}});
}

void save_state(Adam& adam, const std::filesystem::path& path) {
  varnik::core::BinaryWriter out(path.string(), varnik::core::kOptimizerStateFileKind);
  adam.save_state(out);
  out.commit();
}

void write_adam(const std::filesystem::path& dir) {
  AdamParameters params;
  Adam adam(0.01f);
  adam.set_parameters(params.list());
  save_state(adam, dir / "registered.opt");
  // The AdamParameters constructor has already filled the gradients, so steps can run without a
  // backward pass. They move the moments away from their freshly registered state.
  for (int i = 0; i < 3; ++i) adam.step();
  save_state(adam, dir / "stepped.opt");

  // One 4 x 4 parameter against the four that the fuzz target registers, the first being 2 x 3:
  // both the count and the shapes disagree.
  Tensor other(Matrix::zeros(4, 4), true);
  Adam mismatched(0.01f);
  mismatched.set_parameters({&other});
  mismatched.step();
  save_state(mismatched, dir / "other_model.opt");

  // set_parameters is deliberately not called, so the saved state describes no parameters.
  Adam unregistered(0.01f);
  save_state(unregistered, dir / "no_parameters.opt");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WEIGHTS_DIR ADAM_DIR\n", argv[0]);
    return 2;
  }
  // Folders that already exist are accepted, so the program can be run again over the same
  // corpora.
  std::filesystem::create_directories(argv[1]);
  std::filesystem::create_directories(argv[2]);
  write_weights(argv[1]);
  write_adam(argv[2]);
  return 0;
}
