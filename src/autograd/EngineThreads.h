#pragma once
// How many threads the engine's parallel work uses: the convolution's OpenMP loops
// and the BLAS products. The OpenMP build of OpenBLAS sizes each call from the
// calling thread's OpenMP thread count, so one setting governs both, and each
// calling thread brings its own pool of workers.
//
// A process-wide count, by default the OpenMP runtime's own default at load time
// (OMP_NUM_THREADS when set, otherwise the cores available to the process), and an
// optional count of the calling thread's own that wins over it on that thread.
// OpenMP keeps its thread count per calling thread, so a setting made on one
// thread would not otherwise reach work started from another: every product runs
// inside an EngineThreadsScope, and the convolution names its count explicitly.
// This is what lets several threads each train with one engine thread without
// starting workers that compete for the same cores. The scope puts the thread's
// OpenMP setting back afterwards, so other libraries on the same OpenMP runtime
// (which read it) never see the engine's count.
//
// All functions may be called from any thread at any time; a changed count takes
// effect at the next product or convolution.

namespace varnik::autograd {

constexpr int kMaxEngineThreads = 256;

// The count in force on the calling thread.
int engine_threads();
// Sets the process-wide count, for threads without a count of their own.
// Throws std::invalid_argument outside 1 ... kMaxEngineThreads.
void set_engine_threads(int count);
// Sets the calling thread's own count. Same range as set_engine_threads.
void set_thread_engine_threads(int count);
// Makes the calling thread's OpenMP (and so BLAS) thread count engine_threads() for
// its lifetime, then restores the previous one. Inside a parallel region it
// changes nothing: nested work runs on the worker that reached it.
class EngineThreadsScope {
 public:
  // Inside a SerialProductsScope it changes nothing either.
  EngineThreadsScope();
  ~EngineThreadsScope();
  EngineThreadsScope(const EngineThreadsScope&) = delete;
  EngineThreadsScope& operator=(const EngineThreadsScope&) = delete;

 private:
  int previous_ = 0;  // 0: nothing to restore
};

// Runs every product started on the calling thread on that thread alone, for its
// lifetime, then restores the previous setting. The convolution opens one around
// its per-sample work: its threads split the samples, and a product must not
// start threads of its own, also when the region runs on one thread.
class SerialProductsScope {
 public:
  SerialProductsScope();
  ~SerialProductsScope();
  SerialProductsScope(const SerialProductsScope&) = delete;
  SerialProductsScope& operator=(const SerialProductsScope&) = delete;

 private:
  int previous_threads_;
  bool previous_serial_;
};

}  // namespace varnik::autograd
