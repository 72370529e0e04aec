/*
 * Keeps a linked list of running engine calls and searches it before a model is changed. Each
 * ModelUser is its own list node, so listing only relinks pointers. change_model and change_tensor
 * hold one lock across both the search and the change, and differ only in how they decide that a
 * listed layer is affected.
 */
#include "core/ModelUser.h"

#include "core/Module.h"
#include "core/UseCount.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace varnik::core {

namespace {

// Head of the list, newest call first; guarded by UseCount::mutex().
ModelUser* first_listed = nullptr;

[[noreturn]] void refuse(const char* where, const char* object, const ModelUser& user) {
  throw std::runtime_error(std::string(where) + ": " + object + " in use by " + user.where() +
                           " on another thread; change it before that call starts or after it ends");
}

}  // namespace

void ModelUser::list(const char* where, const std::vector<Layer*>& layers) {
  where_ = where;
  thread_ = std::this_thread::get_id();
  // Keeps only the address, so the caller's vector itself must stay alive until unlist.
  layers_ = &layers;
  previous_ = nullptr;
  next_ = first_listed;
  if (first_listed != nullptr) first_listed->previous_ = this;
  first_listed = this;
}

void ModelUser::unlist() {
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    // No predecessor means this node is the head. Calls may end in any order: after A and then B
    // are listed, the list is B, A, and removing either one leaves the other linked.
    first_listed = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
  previous_ = next_ = nullptr;
}

const ModelUser* ModelUser::on_other_thread(const std::function<bool(Layer&)>& uses) {
  const std::thread::id self = std::this_thread::get_id();
  for (const ModelUser* user = first_listed; user != nullptr; user = user->next_) {
    if (user->thread_ == self) continue;
    for (Layer* layer : *user->layers_) {
      if (uses(*layer)) return user;
    }
  }
  return nullptr;
}

void change_model(const char* where, Layer& layer, bool whole_tree, const std::function<void()>& change) {
  std::lock_guard lock(UseCount::mutex());
  std::vector<Layer*> changed{&layer};
  if (whole_tree) {
    // collect_layers appends the layer itself as well, so the initial entry would be a duplicate.
    changed.clear();
    layer.collect_layers(changed);
    // Sorted by address for the binary search below, which runs once per layer inspected; repeated
    // entries do no harm there.
    std::sort(changed.begin(), changed.end());
  }
  const ModelUser* user = ModelUser::on_other_thread(
      [&](Layer& used) { return std::binary_search(changed.begin(), changed.end(), &used); });
  if (user != nullptr) refuse(where, "the model (or one of its layers) is", *user);
  change();
}

void change_tensor(const char* where, const autograd::Tensor& tensor, const std::function<void()>& change) {
  std::lock_guard lock(UseCount::mutex());
  // A module's tensors are its descendants' own, and those are listed too.
  const ModelUser* user = ModelUser::on_other_thread([&](Layer& used) {
    if (dynamic_cast<const Module*>(&used) != nullptr) return false;
    for (const auto& [key, owned] : used.named_parameters()) {
      // Matches by address, so a different tensor with equal values does not count.
      if (owned == &tensor) return true;
    }
    return false;
  });
  if (user != nullptr) refuse(where, "the tensor belongs to a model", *user);
  change();
}

}  // namespace varnik::core
