/*
 * Takes a set of engine objects in two passes under one lock. The first pass asks each use count
 * whether it can be taken and the second raises the counts and records the calling thread, so a
 * refusal leaves nothing to undo. Both passes and the destructor walk the same sequence through
 * for_each.
 */
#include "core/ExclusiveUse.h"

#include "core/Layer.h"

namespace varnik::core {

ExclusiveUse::ExclusiveUse(const char* where, std::span<const InUse> objects, InUse extra, InUse second_extra)
    : objects_(objects), extras_{extra, second_extra} {
  take(where, nullptr);
}

ExclusiveUse::ExclusiveUse(const char* where, Layer& model, std::vector<Layer*>* layers,
                           std::span<const InUse> objects, InUse extra, InUse second_extra)
    : layers_(layers != nullptr ? layers : &own_layers_), objects_(objects), extras_{extra, second_extra} {
  take(where, &model);
}

void ExclusiveUse::take(const char* where, Layer* model) {
  std::lock_guard lock(UseCount::mutex());
  if (model != nullptr) {
    layers_->clear();
    model->collect_layers(*layers_);
  }
  for_each([&](const InUse& object) {
    if (!object.use->takeable_exclusively()) UseCount::refuse(where, object.what);
  });
  const std::thread::id self = std::this_thread::get_id();
  for_each([&](const InUse& object) {
    object.use->exclusive += 1;
    object.use->owner = self;
  });
  if (layers_ != nullptr) user_.list(where, *layers_);
}

ExclusiveUse::~ExclusiveUse() {
  std::lock_guard lock(UseCount::mutex());
  // Walks the layer list that take stored instead of reading the tree again, so the counts lowered
  // are those raised, even if the model has changed since.
  for_each([](const InUse& object) { object.use->exclusive -= 1; });
  if (layers_ != nullptr) user_.unlist();
}

template <typename Visit>
void ExclusiveUse::for_each(Visit visit) const {
  if (layers_ != nullptr) {
    for (Layer* layer : *layers_) visit(InUse{&layer->engine_use, kModelInUse});
  }
  for (const InUse& object : objects_) visit(object);
  for (const InUse& extra : extras_) {
    if (extra.use != nullptr) visit(extra);
  }
}

}  // namespace varnik::core
