#pragma once
// A generator of one object's own: an engine like the shared generator's (MT19937),
// seeded once with the seed its owner was built with, behind a lock of its own.
//
// A layer or loader built with a seed draws from one of these instead of the shared
// generator, so its values depend on that seed alone, whatever other objects or
// threads draw meanwhile. Its draws are those the shared generator would give after
// set_seed(seed) with nothing else drawing. Reached through GeneratorLock
// (autograd/Random.h), which holds its lock for one sequence of draws.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace varnik::autograd {

class SeededGenerator {
 public:
  explicit SeededGenerator(uint32_t seed) : engine_(seed) {}
  // A generator for an object built with this seed; null (the shared generator)
  // for one built without.
  static std::unique_ptr<SeededGenerator> for_seed(std::optional<uint32_t> seed) {
    return seed ? std::make_unique<SeededGenerator>(*seed) : nullptr;
  }

 private:
  friend class GeneratorLock;
  std::mutex mutex_;
  std::mt19937 engine_;
};

}  // namespace varnik::autograd
