#pragma once
// The weights file: a model's named tensor values, by name.
//
// Layout, all integers little-endian, no header or padding:
//   u64 entry count N, then N entries of
//   u64 name length L, L name bytes, i64 rows, i64 cols, rows * cols float32 (row-major).
// Entries are written in the map's (byte-wise sorted) order.
//
// Loading is tolerant by name: entries the map does not hold are skipped and
// tensors the file does not name keep their values. A named tensor of another
// shape stops the load with "Tensor shape mismatch in saved weights for layer: "
// + name; entries before it stay loaded. A file that is truncated or malformed is
// refused as a whole before any tensor changes. All failures throw
// std::runtime_error naming the path (or the entry for a shape mismatch).

#include "autograd/Tensor.h"

#include <map>
#include <string>

namespace varnik::core {

void save_weights_file(const std::string& path, const std::map<std::string, autograd::Tensor*>& tensors);
void load_weights_file(const std::string& path, const std::map<std::string, autograd::Tensor*>& tensors);

}  // namespace varnik::core
