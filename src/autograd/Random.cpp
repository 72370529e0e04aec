#include "autograd/Random.h"

#include <cstdlib>
#include <mutex>

namespace varnik::autograd {

std::mt19937& shared_generator() {
  static std::mt19937 engine;
  static std::once_flag created;
  // call_once leaves the flag unset when the device throws, so a later call retries.
  std::call_once(created, [] {
    std::random_device device("/dev/urandom");
    engine.seed(device());
  });
  return engine;
}

namespace {
std::mutex generator_mutex;
}

GeneratorLock::GeneratorLock(SeededGenerator* own)
    : guard_(own ? own->mutex_ : generator_mutex), engine_(own ? &own->engine_ : &shared_generator()) {}

void set_seed(uint32_t seed) {
  GeneratorLock lock;
  lock.engine().seed(seed);
  std::srand(seed);
}

}  // namespace varnik::autograd
