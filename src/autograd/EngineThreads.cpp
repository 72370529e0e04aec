#include "autograd/EngineThreads.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

// Present only in OpenBLAS (absent, null, with another BLAS), and with a
// scipy_ prefix in PyPI's scipy-openblas32.
extern "C" int openblas_get_parallel() __attribute__((weak));
extern "C" int openblas_get_num_threads() __attribute__((weak));
extern "C" void openblas_set_num_threads(int) __attribute__((weak));
extern "C" int scipy_openblas_get_parallel() __attribute__((weak));
extern "C" int scipy_openblas_get_num_threads() __attribute__((weak));
extern "C" void scipy_openblas_set_num_threads(int) __attribute__((weak));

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

// OpenBLAS's thread controls, under whichever names the linked library has.
struct OpenblasThreads {
  int (*get_parallel)();
  int (*get_num_threads)();
  void (*set_num_threads)(int);
};

OpenblasThreads linked_openblas() {
  if (scipy_openblas_get_parallel) {
    return {scipy_openblas_get_parallel, scipy_openblas_get_num_threads, scipy_openblas_set_num_threads};
  }
  return {openblas_get_parallel, openblas_get_num_threads, openblas_set_num_threads};
}

// OpenBLAS's pthread build keeps one process-wide pool that ignores OpenMP's
// setting: it is told to stay on the calling thread while the module loads, and
// again before a product whenever something else (threadpoolctl, another
// library) has raised its count since. Null when the BLAS is another build.
OpenblasThreads pthread_openblas() {
  constexpr int kPthreadBuild = 1;
  const OpenblasThreads blas = linked_openblas();
  const bool pthread = blas.get_parallel && blas.get_num_threads && blas.set_num_threads &&
                       blas.get_parallel() == kPthreadBuild;
  return pthread ? blas : OpenblasThreads{};
}
const OpenblasThreads kPthreadBlas = pthread_openblas();

void keep_pthread_blas_serial() {
  if (kPthreadBlas.get_num_threads && kPthreadBlas.get_num_threads() != 1) kPthreadBlas.set_num_threads(1);
}
[[maybe_unused]] const bool kPthreadBlasSerial = (keep_pthread_blas_serial(), true);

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
  keep_pthread_blas_serial();
  const int current = omp_get_max_threads();
  if (current == 1) return;
  previous_ = current;
  omp_set_num_threads(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
  if (previous_ > 0) omp_set_num_threads(previous_);
}

}  // namespace varnik::autograd
