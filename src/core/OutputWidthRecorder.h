#pragma once
// While one is alive on a thread, every layer forward called from Python on that
// thread, and every layer a Sequential runs, notes the layer's output width (the
// last call's, for a layer called twice). Module.summary uses it to learn each
// child's width from one prediction.

#include "core/Layer.h"

#include <cstdint>
#include <map>

namespace varnik::core {

class OutputWidthRecorder {
 public:
  OutputWidthRecorder();
  ~OutputWidthRecorder();
  OutputWidthRecorder(const OutputWidthRecorder&) = delete;
  OutputWidthRecorder& operator=(const OutputWidthRecorder&) = delete;

  // The recorded width, or -1 when the layer did not run.
  int64_t width_of(const Layer* layer) const;
  static void note(const Layer* layer, int64_t width);

 private:
  std::map<const Layer*, int64_t> widths_;
  OutputWidthRecorder* previous_;
};

}  // namespace varnik::core
