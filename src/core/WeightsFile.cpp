/*
 * Moves named tensor values between memory and a weights file, keeping the checks apart from the
 * changes. read_weights_file and stage_weights look each name up in the tensor map, put values
 * that fit into a StagedWeights and note disagreements in a NameCheck; neither changes a tensor.
 * StagedWeights::apply does the copying afterwards, so an exception while staging leaves the model
 * as it was. load_weights_file runs both steps in that order.
 */
#include "core/WeightsFile.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <utility>

namespace varnik::core {

using autograd::Matrix;
using autograd::Tensor;

namespace {

// Name length, rows and cols: the smallest possible entry.
constexpr uint64_t kMinEntryBytes = 24;

std::string bytes_left(const BinaryReader& in) { return std::to_string(in.remaining()) + " bytes that follow"; }

std::string shape_text(int64_t rows, int64_t cols) { return std::to_string(rows) + " x " + std::to_string(cols); }

// "a, b, c", or "none".
std::string listing(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string text = items.front();
  for (std::size_t i = 1; i < items.size(); ++i) text += ", " + items[i];
  return text;
}

// Where the file and the tensors disagree, collected over the whole file so that
// one message (a strict load's error, a tolerant load's report) says all of it.
class NameCheck {
 public:
  // `source` names what was read in the shape list ("file", "dict").
  explicit NameCheck(std::string source) : source_(std::move(source)) {}
  void entry_found(const std::string& name) { found_.insert(name); }
  void entry_unexpected(const std::string& name) { unexpected_.push_back(name); }
  void shape_mismatch(const std::string& name, int64_t rows, int64_t cols, const Matrix& value) {
    // Gives both shapes, as in "0.weight (file 2 x 3, model 4 x 3)".
    mismatched_.push_back(name + " (" + source_ + " " + shape_text(rows, cols) + ", model " +
                          shape_text(value.rows(), value.cols()) + ")");
  }

  WeightsMismatch mismatch(const std::map<std::string, Tensor*>& tensors) const {
    WeightsMismatch result;
    for (const auto& entry : tensors) {
      // Walks the map, so the missing names come out sorted without further work.
      if (found_.count(entry.first) == 0) result.missing.push_back(entry.first);
    }
    result.unused = unexpected_;
    // Names were collected in reading order, which for a file need not be sorted.
    std::sort(result.unused.begin(), result.unused.end());
    return result;
  }

  // `what` leads the message: what does not match, and where it came from.
  void require_match(const std::string& what, const std::map<std::string, Tensor*>& tensors) const {
    // Only the missing names have to be derived; the other two lists were filled during reading.
    const std::vector<std::string> missing = mismatch(tensors).missing;
    if (missing.empty() && unexpected_.empty() && mismatched_.empty()) return;
    throw std::invalid_argument(what + " (missing from the " + source_ + ": " + listing(missing) +
                                "; unexpected in the " + source_ + ": " + listing(unexpected_) +
                                "; shape mismatches: " + listing(mismatched_) + ")");
  }

 private:
  std::string source_;
  // Names that both sides have, including those whose shapes differ, so that a tensor with a wrong
  // shape is not also reported as missing.
  std::set<std::string> found_;
  std::vector<std::string> unexpected_;
  std::vector<std::string> mismatched_;
};

}  // namespace

void StagedWeights::apply() const {
  // Writes through the stored tensor pointers, so the tensors must outlive the staging.
  for (const auto& [tensor, values] : values_) tensor->data = values;
}

void write_weights_file(BinaryWriter& out, const std::map<std::string, Tensor*>& tensors) {
  // The count goes first because the reader takes its number of entries from it.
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

StagedWeights read_weights_file(BinaryReader& in, const std::map<std::string, Tensor*>& tensors,
                                WeightsMatching matching) {
  const bool strict = matching == WeightsMatching::strict;
  NameCheck check("file");
  const auto count = in.read<uint64_t>("the entry count");
  // Dividing the remaining bytes avoids the overflow that multiplying an arbitrary count by 24
  // could cause. With 47 bytes left, at most 1 entry is accepted.
  if (count > in.remaining() / kMinEntryBytes) {
    in.malformed("entry count " + std::to_string(count) + " exceeds the " + bytes_left(in));
  }
  StagedWeights staged;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string where = "entry " + std::to_string(i);
    const auto length = in.read<uint64_t>(where);
    // Bounds the length before the string is allocated, so a corrupt value cannot request a huge
    // buffer.
    if (length > in.remaining()) {
      in.malformed(where + ": name length " + std::to_string(length) + " exceeds the " + bytes_left(in));
    }
    std::string name(length, '\0');
    in.read_bytes(name.data(), length, where);
    const auto rows = in.read<int64_t>(where);
    const auto cols = in.read<int64_t>(where);
    const std::string shape = shape_text(rows, cols);
    if (rows < 0 || cols < 0) in.malformed(where + ": negative shape " + shape);
    // The negative check above makes the unsigned conversion valid. With 100 bytes left and 3
    // columns, 100 / 4 / 3 allows 8 rows (96 bytes); 9 rows would need 108. Zero columns hold no
    // values for whatever row count, and must not reach the division.
    if (cols != 0 && static_cast<uint64_t>(rows) > in.remaining() / sizeof(float) / cols) {
      in.malformed(where + ": " + shape + " values exceed the " + bytes_left(in));
    }
    // Cannot wrap around: the product was just bounded by the remaining bytes, or is zero.
    const uint64_t value_bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * sizeof(float);
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      check.entry_unexpected(name);
      // Steps over the values so that the next read starts at the following entry; the size check
      // above keeps the target within the file.
      in.seek(in.position() + value_bytes);
      continue;
    }
    check.entry_found(name);
    if (!found->second->data.has_shape(rows, cols)) {
      // A tolerant load stops at the first wrong shape, while a strict one notes it and reads on
      // to report all of them together.
      if (!strict) throw std::runtime_error("Tensor shape mismatch in saved weights for layer: " + name);
      check.shape_mismatch(name, rows, cols, found->second->data);
      in.seek(in.position() + value_bytes);
      continue;
    }
    // A name that occurs twice is staged twice, and apply then leaves the later values in the
    // tensor.
    staged.values_.emplace_back(found->second, in.read_floats(rows, cols, where));
  }
  // Runs after the loop because a tensor is known to be missing only once the last entry has been
  // read. A strict load that gets past it returns an empty mismatch.
  if (strict) check.require_match("Weights file does not match the model: " + in.path(), tensors);
  staged.mismatch_ = check.mismatch(tensors);
  return staged;
}

// Follows the same path as read_weights_file, but the values already exist as matrices, so there
// are no sizes to bound and no bytes to skip.
StagedWeights stage_weights(const std::map<std::string, Matrix>& values, const std::map<std::string, Tensor*>& tensors,
                            WeightsMatching matching) {
  const bool strict = matching == WeightsMatching::strict;
  NameCheck check("dict");
  StagedWeights staged;
  for (const auto& [name, value] : values) {
    const auto found = tensors.find(name);
    if (found == tensors.end()) {
      check.entry_unexpected(name);
      continue;
    }
    check.entry_found(name);
    if (!found->second->data.has_shape(value.rows(), value.cols())) {
      if (!strict) throw std::runtime_error("Tensor shape mismatch in saved weights for layer: " + name);
      check.shape_mismatch(name, value.rows(), value.cols(), found->second->data);
      continue;
    }
    staged.values_.emplace_back(found->second, value);
  }
  if (strict) check.require_match("State dict does not match the model", tensors);
  staged.mismatch_ = check.mismatch(tensors);
  return staged;
}

void save_weights_file(const std::string& path, const std::map<std::string, Tensor*>& tensors) {
  BinaryWriter out(path, kWeightsFileKind);
  write_weights_file(out, tensors);
  // Must come last: an exception during writing skips it, and the previous file stays in place.
  out.commit();
}

WeightsMismatch load_weights_file(const std::string& path, const std::map<std::string, Tensor*>& tensors,
                                  WeightsMatching matching) {
  BinaryReader in(path, kWeightsFileKind);
  const StagedWeights staged = read_weights_file(in, tensors, matching);
  // Reached only when the whole file has been read and accepted.
  staged.apply();
  return staged.mismatch();
}

}  // namespace varnik::core
