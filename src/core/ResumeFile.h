#pragma once
// The resume file of a checkpoint (base path + ".resume.osw"): what a fast_fit run
// needs beyond the weights and the optimizer state to go on exactly as if it had
// never stopped.
//
// Layout, all integers little-endian, no padding:
//   u32 version (1)
//   i32 next epoch, u8 scheduler step pending,
//   f32 best monitored loss, i32 epochs without improvement,
//   the best epoch's snapshot (BinaryWriter::write_shaped),
//   history: u64 n, n f32 train losses; u64 n, n f32 monitored losses; i32 best epoch,
//   f32 learning rate, u8 has scheduler, i64 scheduler steps,
//   the shared generator's state (a string),
//   u64 n, n strings: the states of the model's layers' own generators, in the
//     order of the model's layer tree (each layer once),
//   u64 n, n loader states: u64 rows, rows i32 indices, u64 cursor, a string (its
//     own generator's state, empty for none).
// A string is u64 byte count L, then L bytes.
//
// Reading checks the whole file (a truncated or malformed one: std::runtime_error
// with BinaryReader's messages) and returns it; applying it is the graph's.

#include "autograd/Matrix.h"
#include "core/BinaryReader.h"
#include "core/BinaryWriter.h"
#include "core/DataLoader.h"
#include "core/FitHistory.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace varnik::core {

// The kind of file, as messages name it.
inline constexpr char kResumeFileKind[] = "resume file";

// Where a fast_fit run stands after its latest completed epoch.
struct FitProgress {
  // Epochs completed; the next run goes on with this epoch index.
  int next_epoch = 0;
  // The latest completed epoch's scheduler step has not run yet (a checkpoint
  // saved from the epoch callback, which runs before that step).
  bool scheduler_step_pending = false;
  float best = std::numeric_limits<float>::infinity();
  int without_improvement = 0;
  std::vector<autograd::Matrix> snapshot;
  FitHistory history;
};

struct ResumeState {
  FitProgress progress;
  float learning_rate = 0.0f;
  std::optional<int64_t> scheduler_steps;
  std::string shared_generator;
  std::vector<std::string> layer_generators;
  std::vector<DataLoader::State> loaders;
};

void write_resume_file(BinaryWriter& out, const ResumeState& state);
ResumeState read_resume_file(BinaryReader& in);

}  // namespace varnik::core
