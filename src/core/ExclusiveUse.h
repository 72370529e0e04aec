#pragma once
// Marks the objects one engine call works on (its model's layers, loss, optimizer,
// loaders) as used by that call alone for the call's duration, so that a call
// which would race with one running on another thread is refused instead of
// crashing or corrupting the object. Any number of calls may use an object one
// after another.
//
// Everything is taken or nothing: a refusal throws std::runtime_error naming the
// call and the object and leaves every count as it was. What was taken is given
// back when the ExclusiveUse is destroyed. The model's tree is read under the use
// lock, so a layer registered at the same time is either listed or refused
// (ModelUser.h); a call that takes a model is listed as its user. Taking and
// giving back allocate nothing once the layer storage has held the tree, so the
// training loop's calls stay free of allocation. An object listed twice is taken
// twice, which nests like any call on the same thread.

#include "core/ModelUser.h"
#include "core/UseCount.h"

#include <array>
#include <span>
#include <vector>

namespace varnik::core {

class Layer;

// One object to take, and how a refusal names it ("the loss").
struct InUse {
  UseCount* use = nullptr;
  const char* what = nullptr;
};

class ExclusiveUse {
 public:
  // objects must outlive this; an extra with a null use is skipped.
  ExclusiveUse(const char* where, std::span<const InUse> objects, InUse extra = {}, InUse second_extra = {});
  // Takes every layer of model's tree too, listed into *layers (whose storage is
  // reused) or, when layers is null, into storage of its own.
  ExclusiveUse(const char* where, Layer& model, std::vector<Layer*>* layers = nullptr,
               std::span<const InUse> objects = {}, InUse extra = {}, InUse second_extra = {});
  ~ExclusiveUse();
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  void take(const char* where, Layer* model);
  template <typename Visit>
  void for_each(Visit visit) const;

  std::vector<Layer*> own_layers_;
  // The model's layers; null when no model is taken.
  std::vector<Layer*>* layers_ = nullptr;
  std::span<const InUse> objects_;
  std::array<InUse, 2> extras_;
  ModelUser user_;
};

}  // namespace varnik::core
