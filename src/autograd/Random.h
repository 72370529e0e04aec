#pragma once
// The process-wide random generator behind initialisation, dropout and shuffling.
//
// One MT19937 engine, created on first use from one read of /dev/urandom
// (thread-safe; a failed read leaves it uncreated so the next use tries again).
// Draws and set_seed are not synchronised.

#include <cstdint>
#include <random>

namespace varnik::autograd {

std::mt19937& shared_generator();
// Reseeds the shared generator (as a fresh engine seeded with seed) and srand.
void set_seed(uint32_t seed);

}  // namespace varnik::autograd
