#pragma once
// Warnings for calls that do less than asked: the call keeps its result, and a
// UserWarning, attributed to the caller's line, says what happened and what to do.
// Called with the interpreter lock held; a warning turned into an error (a
// warnings filter) propagates as that error.

#include "core/DataLoader.h"
#include "core/WeightsFile.h"

#include <string>

namespace varnik::bindings {

void warn(const std::string& message);

// For trace_batch and evaluate on a loader that yields no batch now: `outcome`
// says what the call did instead.
void warn_no_batch(const char* where, const core::DataLoader& loader, const std::string& outcome);

// For a tolerant load whose names did not all match: names every tensor of the
// model the file lacks and every file entry the model lacks. `hint` ends it.
void warn_weights_mismatch(const char* where, const std::string& path, const core::WeightsMismatch& mismatch,
                           const std::string& hint);

}  // namespace varnik::bindings
