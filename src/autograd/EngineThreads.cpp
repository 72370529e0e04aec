#include "autograd/EngineThreads.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

// Present only in OpenBLAS; absent (null) with another BLAS.
extern "C" int openblas_get_parallel() __attribute__((weak));
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace varnik::autograd {
namespace {

// Read while the library loads, before any thread can have changed its own
// setting: the runtime's default for a thread that never set one.
const int kDefaultThreads = std::clamp(omp_get_max_threads(), 1, kMaxEngineThreads);

std::atomic<int> process_threads{kDefaultThreads};
thread_local int own_threads = 0;  // 0: follow process_threads

void check_count(int count, const char* where) {
  if (count < 1 || count > kMaxEngineThreads) {
    throw std::invalid_argument(std::string(where) + ": num_threads must be in [1, " +
                                std::to_string(kMaxEngineThreads) + "], got " + std::to_string(count));
  }
}

// OpenBLAS's pthread build keeps one process-wide pool that ignores OpenMP's
// setting: it is told once to stay on the calling thread.
bool keep_pthread_blas_serial() {
  constexpr int kPthreadBuild = 1;
  if (openblas_get_parallel && openblas_set_num_threads && openblas_get_parallel() == kPthreadBuild) {
    openblas_set_num_threads(1);
  }
  return true;
}

}  // namespace

int engine_threads() { return own_threads > 0 ? own_threads : process_threads.load(std::memory_order_relaxed); }

void set_engine_threads(int count) {
  check_count(count, "set_num_threads");
  process_threads.store(count, std::memory_order_relaxed);
}

void set_thread_engine_threads(int count) {
  check_count(count, "set_num_threads");
  own_threads = count;
}

SingleThreadedBlas::SingleThreadedBlas() {
  static const bool pthread_blas_told = keep_pthread_blas_serial();
  (void)pthread_blas_told;
  const int current = omp_get_max_threads();
  if (current == 1) return;
  previous_ = current;
  omp_set_num_threads(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
  if (previous_ > 0) omp_set_num_threads(previous_);
}

}  // namespace varnik::autograd
