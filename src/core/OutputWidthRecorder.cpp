/*
 * Links the live recorders of a thread into a stack through previous_. A noted width goes to the
 * innermost one alone, or nowhere when none is alive, so recorders must end in reverse order of
 * construction, on the thread that made them.
 */
#include "core/OutputWidthRecorder.h"

namespace varnik::core {
namespace {

thread_local OutputWidthRecorder* current_recorder = nullptr;

}  // namespace

OutputWidthRecorder::OutputWidthRecorder() : previous_(current_recorder) { current_recorder = this; }

OutputWidthRecorder::~OutputWidthRecorder() { current_recorder = previous_; }

int64_t OutputWidthRecorder::width_of(const Layer* layer) const {
  const auto found = widths_.find(layer);
  return found == widths_.end() ? -1 : found->second;
}

void OutputWidthRecorder::note(const Layer* layer, int64_t width) {
  if (current_recorder != nullptr) current_recorder->widths_[layer] = width;
}

}  // namespace varnik::core
