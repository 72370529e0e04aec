/*
 * Users reach an engine through GeneratorLock, which pairs the shared engine or an object's own
 * with its mutex; seeding, saving and restoring state each hold one lock throughout.
 */
#include "autograd/Random.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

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

// guard_ is declared before engine_, so the mutex is already held when the shared engine is
// created.
GeneratorLock::GeneratorLock(SeededGenerator* own)
    : guard_(own ? own->mutex_ : generator_mutex), engine_(own ? &own->engine_ : &shared_generator()) {}

float polar_normal(std::mt19937& generator) {
  for (;;) {
    const float u1 = static_cast<float>(generator()) * 0x1p-31f - 1.0f;
    const float u2 = static_cast<float>(generator()) * 0x1p-31f - 1.0f;
    const float s = u1 * u1 + u2 * u2;
    // A zero s would put log(0) and a division by zero into factor. With u1 = u2 = 0.5, s is 0.5,
    // factor about 1.665 and the result about 0.833.
    if (s > 1.0f || s == 0.0f) continue;
    const float factor = std::sqrt((-2.0f * std::log(s)) / s);
    return u1 * factor;
  }
}

void set_seed(uint32_t seed) {
  GeneratorLock lock;
  lock.engine().seed(seed);
  std::srand(seed);
}

std::string generator_state(SeededGenerator* own) {
  GeneratorLock lock(own);
  std::ostringstream text;
  text << lock.engine();
  return text.str();
}

std::mt19937 parse_generator_state(const std::string& state) {
  std::istringstream text(state);
  std::mt19937 engine;
  text >> engine;
  // Trailing whitespace is accepted, any other leftover text is not.
  if (text.fail() || !(text >> std::ws).eof()) {
    throw std::invalid_argument("generator state: not the text of an MT19937 engine's state");
  }
  return engine;
}

void set_generator_state(const std::string& state, SeededGenerator* own) {
  // Parsing comes before locking, so a bad text throws without ever holding the mutex.
  const std::mt19937 restored = parse_generator_state(state);
  GeneratorLock lock(own);
  lock.engine() = restored;
}

}  // namespace varnik::autograd
