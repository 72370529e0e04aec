#pragma once
// The process-wide random generator behind initialisation, dropout and shuffling.
//
// One MT19937 engine, created on first use from one read of /dev/urandom
// (thread-safe; a failed read leaves it uncreated so the next use tries again).
// Every user holds GeneratorLock for one whole sequence of draws (a weight
// initialisation, a dropout mask, a shuffle, a reseed): calls that release the
// interpreter lock may draw from several threads at once, and the engine's state
// must not be torn. The order of sequences between threads is still up to them.

#include <cstdint>
#include <mutex>
#include <random>

namespace varnik::autograd {

std::mt19937& shared_generator();

// Exclusive use of the shared generator for the lifetime of the object.
class GeneratorLock {
 public:
  GeneratorLock();

 private:
  std::lock_guard<std::mutex> guard_;
};
// Reseeds the shared generator (as a fresh engine seeded with seed) and srand.
void set_seed(uint32_t seed);

}  // namespace varnik::autograd
