#pragma once
// Writes one binary file of little-endian fields, replacing the target only once
// the whole file is on disk.
//
// The bytes go to a temporary file beside the target (beside the file a symbolic
// link points at, so the link keeps its meaning). close() flushes it, syncs it to
// the disk and closes it; commit() renames it over the target. A writer destroyed
// before commit() removes its temporary file, so a failed save (a full disk, a
// file-size limit, an exception while gathering the data) leaves the target as it
// was. Saving several files as one unit: close them all, then commit them all.
// A temporary file is named <target>.tmp<pid>.<n>. A process killed mid-write
// leaves its file behind; the next commit to the same target removes such files
// of processes that no longer exist (never those of a live process, which may be
// writing them now).
//
// A target that exists but is not a regular file (a device, a pipe) cannot be
// replaced by a rename; it is written in place. A directory is refused.
//
// Failures throw std::runtime_error: "Cannot open file for writing: " + path when
// the target or its temporary cannot be created (a path holding a NUL byte
// included), "Failed to write " + what + ": " + path for any later failure.
// `what` names the kind of file ("weights file").

#include "autograd/Matrix.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace varnik::core {

class BinaryWriter {
 public:
  BinaryWriter(std::string path, std::string what);
  ~BinaryWriter();
  BinaryWriter(const BinaryWriter&) = delete;
  BinaryWriter& operator=(const BinaryWriter&) = delete;

  void write_bytes(const void* bytes, std::size_t count);
  template <typename T>
  void write(T value) {
    static_assert(std::is_arithmetic_v<T>);
    write_bytes(&value, sizeof value);
  }
  // The values only, row-major; the shape is the caller's to write.
  void write_floats(const autograd::Matrix& m);
  // A uint64 count, then each matrix's rows and cols (int64) and its floats.
  void write_shaped(const std::vector<autograd::Matrix>& matrices);

  void close();
  // Closes the file if still open, then puts it in place of the target.
  void commit();

 private:
  [[noreturn]] void fail() const;

  std::string path_;
  std::string what_;
  // The file that is renamed over; empty when the target is written in place.
  std::string target_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
  bool closed_ = false;
  bool committed_ = false;
};

}  // namespace varnik::core
