#pragma once
// Marks the objects one engine call works on (its model's layers, loss, optimizer,
// loaders) as used by that call alone for the call's duration, so that a call
// which would race with one running on another thread is refused instead of
// crashing or corrupting the object. Any number of calls may use an object one
// after another.
//
// Everything is taken or nothing: a refusal throws std::runtime_error naming the
// call and the object and leaves every count as it was. What was taken is given
// back when the ExclusiveUse is destroyed. Taking and giving back never allocate,
// so the training loop's calls stay free of allocation. An object listed twice is
// taken twice, which nests like any call on the same thread.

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
  // Every layer of model's tree, listed in storage of its own (this allocates).
  ExclusiveUse(const char* where, Layer& model);
  ~ExclusiveUse();
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

  // Replaces layers by model and every layer under it, and appends an entry for
  // each to out. Reuses both vectors' storage: no allocation once they have held
  // the tree.
  static void list_model(Layer& model, std::vector<Layer*>& layers, std::vector<InUse>& out);

 private:
  void take(const char* where);
  template <typename Visit>
  void for_each(Visit visit) const;

  std::vector<Layer*> own_layers_;
  std::vector<InUse> own_objects_;

  std::span<const InUse> objects_;
  std::array<InUse, 2> extras_;
};

}  // namespace varnik::core
