#pragma once
// An engine call that uses a model's layers, listed for as long as it runs, so
// that a change to a model from Python can tell whether a call on another thread
// uses what it would change, and name that call. ExclusiveUse and
// SharedEvaluation list themselves; listing and unlisting allocate nothing.
//
// change_model and change_tensor are the Python-side changes (registering a
// layer, switching training mode, assigning a tensor's data, gradient or flag):
// they run the change under UseCount::mutex(), so no call can take the model in
// the middle of it, and refuse it with std::runtime_error naming the call when a
// call on another thread uses the model. Changes from the thread of the call that
// uses the model (Python code it runs: a traced forward, a fit's callback) find
// that call paused and go ahead.

#include "autograd/Tensor.h"

#include <functional>
#include <thread>
#include <vector>

namespace varnik::core {

class Layer;

class ModelUser {
 public:
  ModelUser() = default;
  ModelUser(const ModelUser&) = delete;
  ModelUser& operator=(const ModelUser&) = delete;

  // Both under UseCount::mutex(). From list to unlist, the call `where` of the
  // calling thread uses layers (which must outlive the listing).
  void list(const char* where, const std::vector<Layer*>& layers);
  void unlist();

  // Under UseCount::mutex(): a listed call of another thread that uses a layer for
  // which `uses` holds; null when there is none.
  static const ModelUser* on_other_thread(const std::function<bool(Layer&)>& uses);

  const char* where() const { return where_; }

 private:
  const char* where_ = nullptr;
  std::thread::id thread_;
  const std::vector<Layer*>* layers_ = nullptr;
  ModelUser* previous_ = nullptr;
  ModelUser* next_ = nullptr;
};

// Runs change unless a call on another thread uses layer or, with whole_tree, any
// layer under it; std::runtime_error "<where>: the model (or one of its layers) is
// in use by <call> on another thread; ..." otherwise.
void change_model(const char* where, Layer& layer, bool whole_tree, const std::function<void()>& change);
// Runs change unless a call on another thread uses a layer that owns tensor.
void change_tensor(const char* where, const autograd::Tensor& tensor, const std::function<void()>& change);

}  // namespace varnik::core
