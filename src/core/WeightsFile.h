#pragma once
// The weights file: a model's named tensor values, by name.
//
// Layout, all integers little-endian, no header or padding:
//   u64 entry count N, then N entries of
//   u64 name length L, L name bytes, i64 rows, i64 cols, rows * cols float32 (row-major).
// Entries are written in the map's (byte-wise sorted) order.
//
// Loading is tolerant by name: entries the map does not hold are skipped and
// tensors the file does not name keep their values. A load reads and checks the
// whole file before it changes any tensor: a named tensor of another shape
// ("Tensor shape mismatch in saved weights for layer: " + name), a truncated or
// malformed file, or an unreadable one changes nothing. Saving replaces the file
// only once the new one is complete (BinaryWriter). All failures throw
// std::runtime_error with BinaryReader's and BinaryWriter's messages.
//
// A tolerant load reports what it left out (WeightsMismatch), for the caller to
// tell the user: a file that shares no names with the model loads nothing.
//
// A strict load also refuses a file whose names differ from the map's: after
// reading the whole file it throws std::invalid_argument listing the tensors the
// file lacks, the entries the map lacks and every shape disagreement, so that a
// user loading into the wrong model sees all of it at once. A malformed file
// still throws std::runtime_error, at the first fault.

#include "autograd/Matrix.h"
#include "autograd/Tensor.h"
#include "core/BinaryReader.h"
#include "core/BinaryWriter.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnik::core {

// The kind of file, as messages name it.
inline constexpr char kWeightsFileKind[] = "weights file";

enum class WeightsMatching {
  tolerant,  // skip unknown entries, keep the values of tensors the file does not name
  strict,    // the file must name exactly the map's tensors, each with its shape
};

// Where a tolerant load and the tensors' names differ, each list in name order.
struct WeightsMismatch {
  std::vector<std::string> missing;  // tensors the file does not name: left as they were
  std::vector<std::string> unused;   // file entries no tensor has: skipped

  bool empty() const { return missing.empty() && unused.empty(); }
};

// The values a weights file holds for the tensors it names, read and checked but
// not yet applied.
class StagedWeights {
 public:
  // Copies the values into their tensors, in file order. Cannot fail.
  void apply() const;
  const WeightsMismatch& mismatch() const { return mismatch_; }

 private:
  friend StagedWeights read_weights_file(BinaryReader& in, const std::map<std::string, autograd::Tensor*>& tensors,
                                         WeightsMatching matching);
  friend StagedWeights stage_weights(const std::map<std::string, autograd::Matrix>& values,
                                     const std::map<std::string, autograd::Tensor*>& tensors, WeightsMatching matching);
  std::vector<std::pair<autograd::Tensor*, autograd::Matrix>> values_;
  WeightsMismatch mismatch_;
};

void write_weights_file(BinaryWriter& out, const std::map<std::string, autograd::Tensor*>& tensors);
StagedWeights read_weights_file(BinaryReader& in, const std::map<std::string, autograd::Tensor*>& tensors,
                                WeightsMatching matching = WeightsMatching::tolerant);

// The same checks over values held in memory by name (a state dict): "State dict
// does not match the model (missing from the dict: ...)" for a strict mismatch.
StagedWeights stage_weights(const std::map<std::string, autograd::Matrix>& values,
                            const std::map<std::string, autograd::Tensor*>& tensors,
                            WeightsMatching matching = WeightsMatching::tolerant);

// Writes or loads the whole file at path; a load returns what it left out.
void save_weights_file(const std::string& path, const std::map<std::string, autograd::Tensor*>& tensors);
WeightsMismatch load_weights_file(const std::string& path, const std::map<std::string, autograd::Tensor*>& tensors,
                       WeightsMatching matching = WeightsMatching::tolerant);

}  // namespace varnik::core
