#include "core/SharedEvaluation.h"

namespace varnik::core {

SharedEvaluation::SharedEvaluation(const char* where, Layer& model) {
  std::lock_guard lock(UseCount::mutex());
  // Read under the lock: a layer registered at the same time is listed or refused.
  model.collect_layers(layers_);
  for (const Layer* layer : layers_) {
    if (!layer->engine_use.shareable()) UseCount::refuse(where, kModelInUse);
  }
  for (Layer* layer : layers_) {
    UseCount& use = layer->engine_use;
    if (use.shared++ == 0) {
      use.mode_before = layer->training;
      layer->training = false;
    }
  }
  user_.list(where, layers_);
}

SharedEvaluation::~SharedEvaluation() {
  std::lock_guard lock(UseCount::mutex());
  user_.unlist();
  for (Layer* layer : layers_) {
    UseCount& use = layer->engine_use;
    if (--use.shared == 0) layer->training = use.mode_before;
  }
}

}  // namespace varnik::core
