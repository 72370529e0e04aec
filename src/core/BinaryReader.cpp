/*
 * Reads little-endian binary files with lengths checked before use. The size is taken once at
 * opening and position_ follows the bytes consumed, so a count or shape found in the file is held
 * against what remains before memory is set aside for it. read_shaped rests on read_floats, and
 * that on read_bytes, which advances the position. Contents that do not fit end in malformed,
 * failed system calls in fail.
 */
#include "core/BinaryReader.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace varnik::core {

// Integers and floats are read in host order.
static_assert(std::endian::native == std::endian::little, "the file layouts are little-endian");

namespace {

std::FILE* open_for_reading(const std::string& path) {
  // c_str() would end at the embedded null and name another file. EINVAL keeps open_if_present
  // from taking this for a missing file.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path.c_str(), "rb");
}

}  // namespace

// path is copied, not moved: arguments are evaluated in no fixed order, and a move could empty it
// before the file is opened.
BinaryReader::BinaryReader(std::string path, std::string what)
    : BinaryReader(path, std::move(what), open_for_reading(path)) {}

std::optional<BinaryReader> BinaryReader::open_if_present(std::string path, std::string what) {
  std::FILE* file = open_for_reading(path);
  // Only a missing file gives nullopt; any other failure passes the null handle on to the
  // constructor, which throws.
  if (file == nullptr && errno == ENOENT) return std::nullopt;
  return BinaryReader(std::move(path), std::move(what), file);
}

BinaryReader::BinaryReader(std::string path, std::string what, std::FILE* file)
    : path_(std::move(path)), what_(std::move(what)), file_(file) {
  // A directory opens for reading on some systems but has nothing to read.
  struct stat status {};
  if (file_ != nullptr && (::fstat(::fileno(file_), &status) != 0 || S_ISDIR(status.st_mode))) {
    // Closed by hand because the destructor does not run for a constructor that throws; the null
    // handle then triggers the throw below.
    std::fclose(std::exchange(file_, nullptr));
  }
  if (file_ == nullptr) throw std::runtime_error("Cannot open file for reading: " + path_);
  // Lengths are checked against the size; a device or pipe counts as empty.
  if (S_ISREG(status.st_mode)) size_ = static_cast<uint64_t>(status.st_size);
}

BinaryReader::~BinaryReader() {
  if (file_ != nullptr) std::fclose(file_);
}

BinaryReader::BinaryReader(BinaryReader&& other) noexcept
    : path_(std::move(other.path_)),
      what_(std::move(other.what_)),
      file_(std::exchange(other.file_, nullptr)),
      size_(other.size_),
      position_(other.position_) {}

void BinaryReader::read_bytes(void* bytes, uint64_t count, const std::string& where) {
  if (count > remaining()) malformed("the file ends inside " + where);
  if (count == 0) return;
  if (std::fread(bytes, 1, count, file_) != count) fail();
  position_ += count;
}

autograd::Matrix BinaryReader::read_floats(int64_t rows, int64_t cols, const std::string& where) {
  const int64_t count = autograd::checked_element_count(rows, cols);
  // Dividing what remains avoids an overflow in count * 4, and checking before the matrix is built
  // keeps a corrupt shape from requesting huge memory.
  if (static_cast<uint64_t>(count) > remaining() / sizeof(float)) malformed("the file ends inside " + where);
  autograd::Matrix m(rows, cols);
  read_bytes(m.data(), sizeof(float) * static_cast<uint64_t>(count), where);
  return m;
}

std::vector<autograd::Matrix> BinaryReader::read_shaped(const std::string& records, const std::string& record) {
  const auto count = read<uint64_t>("the number of " + records);
  // Each record holds at least its two shape fields.
  if (count > remaining() / 16) {
    malformed(std::to_string(count) + " " + records + " exceed the " + std::to_string(remaining()) +
              " bytes that follow");
  }
  std::vector<autograd::Matrix> matrices;
  // The check above bounds this: with 100 bytes left, at most 100 / 16 = 6 records pass.
  matrices.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::string where = record + " " + std::to_string(i);
    const auto rows = read<int64_t>("the shape of " + where);
    const auto cols = read<int64_t>("the shape of " + where);
    if (rows < 0 || cols < 0) malformed(where + " has shape " + autograd::shape_text(rows, cols));
    matrices.push_back(read_floats(rows, cols, where));
  }
  return matrices;
}

void BinaryReader::seek(uint64_t position) {
  // The end itself is allowed and leaves nothing to read. Passing this check also means the
  // position fits off_t, since size_ came from st_size.
  if (position > size_) malformed("a position beyond the end of the file");
  if (::fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) fail();
  position_ = position;
}

void BinaryReader::malformed(const std::string& detail) const {
  throw std::runtime_error("Malformed " + what_ + ": " + path_ + " (" + detail + ")");
}

void BinaryReader::fail() const { throw std::runtime_error("Cannot read " + what_ + ": " + path_); }

}  // namespace varnik::core
