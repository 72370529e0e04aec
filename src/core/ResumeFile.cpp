/*
 * Writes and reads a run's progress as one flat sequence of untagged fields, so the writer and the
 * reader must name the same fields, with the same types, in the same order. Strings and arrays
 * start with a u64 count, which the reader checks against the bytes left before it allocates. The
 * reader fills a local state and returns it only at the end, so a refused file hands the caller
 * nothing partial.
 */
#include "core/ResumeFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace varnik::core {
namespace {

// The version message in read_resume_file spells this number out, so the two change together.
constexpr uint32_t kResumeFileVersion = 1;

void write_string(BinaryWriter& out, const std::string& text) {
  out.write<uint64_t>(text.size());
  out.write_bytes(text.data(), text.size());
}

template <typename T>
void write_values(BinaryWriter& out, const std::vector<T>& values) {
  out.write<uint64_t>(values.size());
  if (!values.empty()) out.write_bytes(values.data(), sizeof(T) * values.size());
}

// Checks a count of `size`-byte items against what the file still holds before
// anything is allocated for them.
uint64_t read_count(BinaryReader& in, uint64_t size, const std::string& what) {
  const auto count = in.read<uint64_t>("the length of " + what);
  // Dividing avoids the overflow that count * size could have. With 100 bytes left and 4-byte
  // items, 25 passes and 26 is refused.
  if (count > in.remaining() / size) {
    in.malformed(what + ": " + std::to_string(count) + " items exceed the " + std::to_string(in.remaining()) +
                 " bytes that follow");
  }
  return count;
}

std::string read_string(BinaryReader& in, const std::string& what) {
  std::string text(read_count(in, 1, what), '\0');
  in.read_bytes(text.data(), text.size(), what);
  return text;
}

template <typename T>
std::vector<T> read_values(BinaryReader& in, const std::string& what) {
  std::vector<T> values(read_count(in, sizeof(T), what));
  if (!values.empty()) in.read_bytes(values.data(), sizeof(T) * values.size(), what);
  return values;
}

}  // namespace

void write_resume_file(BinaryWriter& out, const ResumeState& state) {
  const FitProgress& progress = state.progress;
  out.write<uint32_t>(kResumeFileVersion);
  out.write<int32_t>(progress.next_epoch);
  out.write<uint8_t>(progress.scheduler_step_pending ? 1 : 0);
  out.write<float>(progress.best);
  out.write<int32_t>(progress.without_improvement);
  out.write_shaped(progress.snapshot);
  write_values(out, progress.history.train_loss);
  write_values(out, progress.history.monitored_loss);
  out.write<int32_t>(progress.history.best_epoch);
  out.write<float>(state.learning_rate);
  out.write<uint8_t>(state.scheduler_steps ? 1 : 0);
  // Written as 0 when there is no scheduler, so the layout stays fixed; the flag before it tells
  // that apart from a scheduler at step 0.
  out.write<int64_t>(state.scheduler_steps.value_or(0));
  write_string(out, state.shared_generator);
  out.write<uint64_t>(state.layer_generators.size());
  for (const std::string& generator : state.layer_generators) write_string(out, generator);
  out.write<uint64_t>(state.loaders.size());
  for (const DataLoader::State& loader : state.loaders) {
    write_values(out, loader.indices);
    out.write<uint64_t>(loader.cursor);
    write_string(out, loader.generator);
  }
}

ResumeState read_resume_file(BinaryReader& in) {
  ResumeState state;
  FitProgress& progress = state.progress;
  const auto version = in.read<uint32_t>("the version");
  if (version != kResumeFileVersion) in.malformed("version " + std::to_string(version) + ", expected 1");
  progress.next_epoch = in.read<int32_t>("the epoch");
  if (progress.next_epoch < 0) in.malformed("negative epoch " + std::to_string(progress.next_epoch));
  progress.scheduler_step_pending = in.read<uint8_t>("the scheduler flag") != 0;
  progress.best = in.read<float>("the best loss");
  progress.without_improvement = in.read<int32_t>("the epochs without improvement");
  progress.snapshot = in.read_shaped("snapshot tensors", "snapshot tensor");
  progress.history.train_loss = read_values<float>(in, "the training losses");
  progress.history.monitored_loss = read_values<float>(in, "the monitored losses");
  progress.history.best_epoch = in.read<int32_t>("the best epoch");
  // Not stored in the file but derived: next_epoch 5 gives 4, and 0 gives -1.
  progress.history.stopped_epoch = progress.next_epoch - 1;
  state.learning_rate = in.read<float>("the learning rate");
  const bool has_scheduler = in.read<uint8_t>("the scheduler flag") != 0;
  const auto steps = in.read<int64_t>("the scheduler steps");
  if (steps < 0) in.malformed("negative scheduler steps " + std::to_string(steps));
  if (has_scheduler) state.scheduler_steps = steps;
  state.shared_generator = read_string(in, "the shared generator");
  // Even an empty string takes its 8-byte length, so 80 bytes left allow at most 10 generators.
  // This bounds the loop before it starts.
  const uint64_t layers = read_count(in, sizeof(uint64_t), "the layer generators");
  for (uint64_t i = 0; i < layers; ++i) {
    state.layer_generators.push_back(read_string(in, "layer generator " + std::to_string(i)));
  }
  // The smallest loader, without indices or generator state, still takes 24 bytes: the index
  // count, the cursor and the string length.
  const uint64_t loaders = read_count(in, 3 * sizeof(uint64_t), "the loaders");
  for (uint64_t i = 0; i < loaders; ++i) {
    const std::string where = "loader " + std::to_string(i);
    DataLoader::State loader;
    loader.indices = read_values<int32_t>(in, where);
    loader.cursor = in.read<uint64_t>(where);
    loader.generator = read_string(in, where);
    state.loaders.push_back(std::move(loader));
  }
  return state;
}

}  // namespace varnik::core
