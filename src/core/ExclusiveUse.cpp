#include "core/ExclusiveUse.h"

#include "core/Layer.h"

namespace varnik::core {

ExclusiveUse::ExclusiveUse(const char* where, std::span<const InUse> objects, InUse extra, InUse second_extra)
    : objects_(objects), extras_{extra, second_extra} {
  take(where);
}

ExclusiveUse::ExclusiveUse(const char* where, Layer& model) {
  list_model(model, own_layers_, own_objects_);
  objects_ = own_objects_;
  take(where);
}

void ExclusiveUse::take(const char* where) {
  std::lock_guard lock(UseCount::mutex());
  for_each([&](const InUse& object) {
    if (!object.use->takeable_exclusively()) UseCount::refuse(where, object.what);
  });
  const std::thread::id self = std::this_thread::get_id();
  for_each([&](const InUse& object) {
    object.use->exclusive += 1;
    object.use->owner = self;
  });
}

ExclusiveUse::~ExclusiveUse() {
  std::lock_guard lock(UseCount::mutex());
  for_each([](const InUse& object) { object.use->exclusive -= 1; });
}

void ExclusiveUse::list_model(Layer& model, std::vector<Layer*>& layers, std::vector<InUse>& out) {
  layers.clear();
  model.collect_layers(layers);
  for (Layer* layer : layers) out.push_back({&layer->engine_use, kModelInUse});
}

template <typename Visit>
void ExclusiveUse::for_each(Visit visit) const {
  for (const InUse& object : objects_) visit(object);
  for (const InUse& extra : extras_) {
    if (extra.use != nullptr) visit(extra);
  }
}

}  // namespace varnik::core
