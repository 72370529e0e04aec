#include "core/WeightsFile.h"

#include <cstdint>
#include <stdexcept>

namespace varnik::core {

using autograd::Matrix;
using autograd::Tensor;

namespace {

// Name length, rows and cols: the smallest possible entry.
constexpr uint64_t kMinEntryBytes = 24;

std::string bytes_left(const BinaryReader& in) { return std::to_string(in.remaining()) + " bytes that follow"; }

}  // namespace

void StagedWeights::apply() const {
  for (const auto& [tensor, values] : values_) tensor->data = values;
}

void write_weights_file(BinaryWriter& out, const std::map<std::string, Tensor*>& tensors) {
  out.write<uint64_t>(tensors.size());
  for (const auto& [name, tensor] : tensors) {
    const Matrix& value = tensor->data;
    out.write<uint64_t>(name.size());
    out.write_bytes(name.data(), name.size());
    out.write<int64_t>(value.rows());
    out.write<int64_t>(value.cols());
    out.write_floats(value);
  }
}

StagedWeights read_weights_file(BinaryReader& in, const std::map<std::string, Tensor*>& tensors) {
  const auto count = in.read<uint64_t>("the entry count");
  if (count > in.remaining() / kMinEntryBytes) {
    in.malformed("entry count " + std::to_string(count) + " exceeds the " + bytes_left(in));
  }
  StagedWeights staged;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string where = "entry " + std::to_string(i);
    const auto length = in.read<uint64_t>(where);
    if (length > in.remaining()) {
      in.malformed(where + ": name length " + std::to_string(length) + " exceeds the " + bytes_left(in));
    }
    std::string name(length, '\0');
    in.read_bytes(name.data(), length, where);
    const auto rows = in.read<int64_t>(where);
    const auto cols = in.read<int64_t>(where);
    const std::string shape = std::to_string(rows) + " x " + std::to_string(cols);
    if (rows < 0 || cols < 0) in.malformed(where + ": negative shape " + shape);
    if (cols != 0 && static_cast<uint64_t>(rows) > in.remaining() / sizeof(float) / cols) {
      in.malformed(where + ": " + shape + " values exceed the " + bytes_left(in));
    }
    const uint64_t value_bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * sizeof(float);
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      in.seek(in.position() + value_bytes);
      continue;
    }
    if (!found->second->data.has_shape(rows, cols)) {
      throw std::runtime_error("Tensor shape mismatch in saved weights for layer: " + name);
    }
    staged.values_.emplace_back(found->second, in.read_floats(rows, cols, where));
  }
  return staged;
}

void save_weights_file(const std::string& path, const std::map<std::string, Tensor*>& tensors) {
  BinaryWriter out(path, kWeightsFileKind);
  write_weights_file(out, tensors);
  out.commit();
}

void load_weights_file(const std::string& path, const std::map<std::string, Tensor*>& tensors) {
  BinaryReader in(path, kWeightsFileKind);
  read_weights_file(in, tensors).apply();
}

}  // namespace varnik::core
