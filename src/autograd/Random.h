#pragma once
// The process-wide random generator behind initialisation, dropout and shuffling.
//
// One MT19937 engine, created on first use from one read of /dev/urandom
// (thread-safe; a failed read leaves it uncreated so the next use tries again).
// Every user holds GeneratorLock for one whole sequence of draws (a weight
// initialisation, a dropout mask, a shuffle, a reseed): calls that release the
// interpreter lock may draw from several threads at once, and the engine's state
// must not be torn. The order of sequences between threads is still up to them;
// an object that must draw the same values whatever other threads do is built with
// a SeededGenerator of its own, which GeneratorLock serves in the same way.

#include "autograd/SeededGenerator.h"

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace varnik::autograd {

std::mt19937& shared_generator();

// Exclusive use of a generator for the lifetime of the object: own when it is
// given, otherwise the shared generator.
class GeneratorLock {
 public:
  explicit GeneratorLock(SeededGenerator* own = nullptr);
  std::mt19937& engine() { return *engine_; }

 private:
  std::unique_lock<std::mutex> guard_;
  std::mt19937* engine_;
};
// One normal deviate by the polar method from a fresh pair of generator outputs,
// rejecting pairs outside the unit disc (or at its centre); the pair's second
// deviate is discarded.
float polar_normal(std::mt19937& generator);

// Reseeds the shared generator (as a fresh engine seeded with seed) and srand.
void set_seed(uint32_t seed);

// The whole state of a generator (own when given, else the shared one) as the
// engine's text form, and back: what a checkpoint or a pickle carries so that a
// restored run draws exactly what the original would have drawn next. A text the
// engine cannot read is refused (std::invalid_argument) and changes nothing.
std::string generator_state(SeededGenerator* own = nullptr);
void set_generator_state(const std::string& state, SeededGenerator* own = nullptr);
// The engine a state text describes, for checking a state before applying it.
std::mt19937 parse_generator_state(const std::string& state);

}  // namespace varnik::autograd
