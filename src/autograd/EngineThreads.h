#pragma once
// How many threads the engine's parallel work uses: the blocks of samples of a
// convolution or a pooling layer, the blocks of large products, of long
// element-wise passes and of the optimisers' updates, run on the WorkerPool.
//
// A process-wide count, by default the OpenMP runtime's default at load time
// (OMP_NUM_THREADS when set, otherwise the cores available to the process), and
// an optional count of the calling thread's own that wins over it on that thread.
// The count decides how work is cut into tasks, so results depend on it alone.
//
// BLAS itself always runs on the thread that calls it: the engine splits its
// products itself, and a BLAS that started threads of its own would stack a
// second layer of threads (and of waiting) on top.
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

// Keeps BLAS calls made on the calling thread on that thread for the scope's
// lifetime. The OpenMP build of OpenBLAS sizes a call from the calling thread's
// OpenMP setting, which the scope lowers to one and then puts back, so other
// libraries on the same OpenMP runtime never see the change.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas();
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  int previous_ = 0;  // 0: nothing to restore
};

}  // namespace varnik::autograd
