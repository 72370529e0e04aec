/*
 * Puts the input bytes in a file, runs the engine's own readers on it and compares the state
 * captured before loading with the state afterwards. The weights check snapshots tensor values,
 * while the optimizer check compares serialized states and then takes a step. The optimizer check
 * reuses one path for its first saved state, then the input, then the state saved after loading,
 * so the order of these calls matters and two checks must not share a path at the same time.
 */
#include "ReaderChecks.h"

#include "FuzzModel.h"
#include "core/Adam.h"
#include "core/BinaryReader.h"
#include "core/BinaryWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace varnik::fuzz {
namespace {

using autograd::Matrix;

bool same_bytes(const Matrix& a, const Matrix& b) {
  // Comparing bits rather than floats lets a NaN equal itself and tells -0 from 0. The size test
  // comes first because an empty matrix has a null data pointer.
  return a.same_shape(b) && (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0);
}

bool file_contains(const uint8_t* data, std::size_t size, const Matrix& m) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(m.data());
  const std::size_t length = sizeof(float) * static_cast<std::size_t>(m.size());
  // The search matches at any byte offset, so it shows only that the values occur somewhere in the
  // input, not that they sat under the right name.
  return std::search(data, data + size, bytes, bytes + length) != data + size;
}

void write_file(const std::string& path, const uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write the scratch file " + path);
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  // fclose is evaluated first so the file is closed even after a failed write, and because
  // buffered data may fail only when it is flushed here.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write the scratch file " + path);
}

std::string saved_state(core::Adam& adam, const std::string& path) {
  core::BinaryWriter out(path, core::kOptimizerStateFileKind);
  adam.save_state(out);
  out.commit();
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string scratch_path(const std::string& what) {
  return (std::filesystem::temp_directory_path() / ("ostrel_fuzz_" + what + "_" + std::to_string(getpid()))).string();
}

std::string check_weights_file(const uint8_t* data, std::size_t size, const std::string& path) {
  write_file(path, data, size);
  FuzzModel model;
  const std::map<std::string, autograd::Tensor*> tensors = model.named_parameters();
  std::map<std::string, Matrix> before;
  // Matrix copies are deep, so loading into the tensors cannot alter these snapshots.
  for (const auto& [name, tensor] : tensors) before.emplace(name, tensor->data);

  std::string failure;
  try {
    model.load_weights(path);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  // Other runtime errors may leave some tensors loaded and others not. The loop below then accepts
  // a changed tensor as long as its bytes come from the input.
  const bool refused_whole =
      failure.starts_with("Malformed weights file") || failure.starts_with("Cannot read weights file");
  for (const auto& [name, tensor] : tensors) {
    const Matrix& old = before.at(name);
    // Tested before same_bytes, which also returns false for differing shapes and would let this
    // fault be reported as another one.
    if (!tensor->data.same_shape(old)) return name + " changed its shape";
    if (same_bytes(tensor->data, old)) continue;
    if (refused_whole) return name + " changed although the file was refused: " + failure;
    if (!file_contains(data, size, tensor->data)) return name + " holds values that are not in the file";
  }

  const float rows[] = {1.0f, -2.0f, 0.5f, 4.0f, 0.0f, -1.0f};
  // Two samples of three features fit the model's DenseLayer(3, 4), hence the expected 2 x 4
  // result.
  const Matrix prediction = model.predict(Eigen::Map<const autograd::RowMatrixXf>(rows, 2, 3));
  if (!prediction.has_shape(2, 4)) return "predict after loading gave the wrong shape";
  return "";
}

std::string check_adam_state(const uint8_t* data, std::size_t size, const std::string& path) {
  AdamParameters params;
  core::Adam adam(0.01f);
  adam.set_parameters(params.list());
  // Taken after set_parameters, so the baseline for a refused load includes the registration.
  const std::string registered = saved_state(adam, path);

  write_file(path, data, size);
  core::BinaryReader in(path, core::kOptimizerStateFileKind);
  bool loaded = true;
  try {
    adam.load_state(in);
  } catch (const std::runtime_error&) {
    loaded = false;
  } catch (const std::bad_alloc&) {
    loaded = false;
  }
  if (loaded) {
    // Only the prefix the reader consumed is compared: if it stops at byte 80 of 100, the last 20
    // play no part.
    const std::string consumed(reinterpret_cast<const char*>(data), in.position());
    if (saved_state(adam, path) != consumed) {
      return "the loaded state does not write back as the bytes it was read from";
    }
  } else if (saved_state(adam, path) != registered) {
    return "a refused state changed the optimizer";
  }

  std::vector<Matrix> values;
  for (const autograd::Tensor* p : params.list()) values.push_back(p->data);
  bool stepped = true;
  try {
    adam.step();
  } catch (const std::runtime_error&) {
    stepped = false;
  } catch (const std::invalid_argument&) {
    stepped = false;
  }
  const std::vector<autograd::Tensor*> list = params.list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i]->data.same_shape(values[i])) return "step changed the shape of parameter " + std::to_string(i);
    if (!stepped && !same_bytes(list[i]->data, values[i])) {
      return "a refused step changed parameter " + std::to_string(i);
    }
    // The count is compared before first_moments is indexed, so a list of the wrong length is
    // reported instead of read out of range.
    if (stepped && (adam.first_moments().size() != list.size() || !adam.first_moments()[i].same_shape(values[i]) ||
                    !adam.second_moments()[i].same_shape(values[i]))) {
      return "step ran with moments that do not fit parameter " + std::to_string(i);
    }
  }
  return "";
}

}  // namespace varnik::fuzz
