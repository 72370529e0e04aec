#pragma once
// Reads one binary file of little-endian fields, with every length checked against
// what is left of the file: a corrupt length can neither run past the end nor size
// an allocation larger than the file.
//
// Failures throw std::runtime_error:
//   "Cannot open file for reading: " + path   the file cannot be opened (a directory,
//                                             a path holding a NUL byte included);
//   "Malformed " + what + ": " + path + " (" + detail + ")"
//                                             the contents cannot be what they claim,
//                                             e.g. "the file ends inside entry 3";
//   "Cannot read " + what + ": " + path       an I/O error, or the file changed
//                                             while being read.
// `what` names the kind of file ("weights file"). Element counts that do not fit a
// signed 64-bit integer throw std::bad_alloc.

#include "autograd/Matrix.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace varnik::core {

class BinaryReader {
 public:
  BinaryReader(std::string path, std::string what);
  // Like the constructor, but a file that does not exist gives nullopt. A file that
  // exists and cannot be opened still throws.
  static std::optional<BinaryReader> open_if_present(std::string path, std::string what);
  ~BinaryReader();
  BinaryReader(BinaryReader&& other) noexcept;
  BinaryReader& operator=(BinaryReader&&) = delete;
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;

  const std::string& path() const { return path_; }
  uint64_t position() const { return position_; }
  uint64_t remaining() const { return size_ - position_; }

  // `where` names the field for the message when the file ends inside it.
  void read_bytes(void* bytes, uint64_t count, const std::string& where);
  template <typename T>
  T read(const std::string& where) {
    static_assert(std::is_arithmetic_v<T>);
    T value;
    read_bytes(&value, sizeof value, where);
    return value;
  }
  // A rows x cols matrix of the next rows * cols floats (row-major).
  autograd::Matrix read_floats(int64_t rows, int64_t cols, const std::string& where);
  // A uint64 count, then that many records of rows and cols (int64) and their
  // floats, as BinaryWriter::write_shaped writes them. Messages name the lot
  // `records` ("momentum buffers") and one of them `record` i ("momentum buffer 2").
  std::vector<autograd::Matrix> read_shaped(const std::string& records, const std::string& record);
  void seek(uint64_t position);

  [[noreturn]] void malformed(const std::string& detail) const;

 private:
  // Takes over file (null when it could not be opened).
  BinaryReader(std::string path, std::string what, std::FILE* file);
  [[noreturn]] void fail() const;

  std::string path_;
  std::string what_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

}  // namespace varnik::core
