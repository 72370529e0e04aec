#pragma once
// Refuses an operation reached again from inside itself on the same object.
//
// A guard marks (object, calling thread) as running for its lifetime. A second
// guard for the same object on the same thread, while the first lives, throws
// std::runtime_error with the caller's message: the operation called itself back,
// which its state does not allow (a tape replaying its own op log from inside one
// of its ops). Other objects and other threads are unaffected, so nesting different
// objects (a model calling a child model) stays allowed. The mark is removed on
// every exit, exceptions included, so the object stays usable after a refusal.
// The guards of a thread form a chain through the stack: guarding allocates nothing.

namespace varnik::autograd {

class ReentryGuard {
 public:
  ReentryGuard(const void* object, const char* message);
  ~ReentryGuard();
  // Whether a guard for object is alive on the calling thread.
  static bool running(const void* object);
  ReentryGuard(const ReentryGuard&) = delete;
  ReentryGuard& operator=(const ReentryGuard&) = delete;

 private:
  const void* object_;
  const ReentryGuard* outer_;
};

}  // namespace varnik::autograd
