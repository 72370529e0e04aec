#include "core/WeightsFile.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace varnik::core {

using autograd::Tensor;

// Integers and floats are written and read in host order.
static_assert(std::endian::native == std::endian::little, "the weights file layout is little-endian");

namespace {

// Name length, rows and cols: the smallest possible entry.
constexpr uint64_t kMinEntryBytes = 24;

bool usable_path(const std::string& path) { return path.find('\0') == std::string::npos; }

class Writer {
 public:
  explicit Writer(const std::string& path)
      : path_(path), file_(usable_path(path) ? std::fopen(path.c_str(), "wb") : nullptr) {
    if (file_ == nullptr) throw std::runtime_error("Cannot open file for writing: " + path);
  }
  ~Writer() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void write(const void* bytes, std::size_t count) {
    if (count != 0 && std::fwrite(bytes, 1, count, file_) != count) fail();
  }
  template <typename T>
  void write_value(T value) {
    write(&value, sizeof value);
  }
  // Buffered bytes reach the disk here, so a full disk often shows up only now.
  void close() {
    if (std::fclose(std::exchange(file_, nullptr)) != 0) fail();
  }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error("Failed to write weights file: " + path_); }

  std::string path_;
  std::FILE* file_;
};

// Reads with every length checked against what is left of the file, so that a
// corrupt length can neither run past the end nor size an allocation.
class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {
    std::error_code ignored;
    if (usable_path(path) && !std::filesystem::is_directory(path, ignored)) file_.open(path, std::ios::binary);
    if (!file_.is_open()) throw std::runtime_error("Cannot open file for reading: " + path);
    file_.seekg(0, std::ios::end);
    const std::streamoff size = file_.tellg();
    file_.seekg(0);
    if (size < 0 || !file_) fail();
    size_ = static_cast<uint64_t>(size);
  }

  uint64_t position() const { return position_; }
  uint64_t remaining() const { return size_ - position_; }

  void read(void* bytes, uint64_t count, const std::string& what) {
    if (count > remaining()) malformed("the file ends inside " + what);
    file_.read(static_cast<char*>(bytes), static_cast<std::streamsize>(count));
    if (static_cast<uint64_t>(file_.gcount()) != count) fail();
    position_ += count;
  }
  template <typename T>
  T read_value(const std::string& what) {
    T value;
    read(&value, sizeof value, what);
    return value;
  }
  void seek(uint64_t position) {
    file_.seekg(static_cast<std::streamoff>(position));
    if (!file_) fail();
    position_ = position;
  }

  [[noreturn]] void malformed(const std::string& detail) const {
    throw std::runtime_error("Malformed weights file: " + path_ + " (" + detail + ")");
  }

 private:
  // An I/O error, or the file changed while being read.
  [[noreturn]] void fail() const { throw std::runtime_error("Cannot read weights file: " + path_); }

  std::string path_;
  std::ifstream file_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

struct Entry {
  std::string name;
  int64_t rows;
  int64_t cols;
  uint64_t offset;  // of the first value byte

  uint64_t value_bytes() const { return static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * sizeof(float); }
};

// The whole table of contents, validated against the file's length before any
// tensor is touched: a truncated or corrupt file changes nothing.
std::vector<Entry> read_entries(Reader& in) {
  const auto count = in.read_value<uint64_t>("the entry count");
  if (count > in.remaining() / kMinEntryBytes) {
    in.malformed("entry count " + std::to_string(count) + " exceeds the " + std::to_string(in.remaining()) +
                 " bytes that follow");
  }
  std::vector<Entry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string where = "entry " + std::to_string(i);
    Entry entry;
    const auto length = in.read_value<uint64_t>(where);
    if (length > in.remaining()) {
      in.malformed(where + ": name length " + std::to_string(length) + " exceeds the " +
                   std::to_string(in.remaining()) + " bytes that follow");
    }
    entry.name.resize(length);
    in.read(entry.name.data(), length, where);
    entry.rows = in.read_value<int64_t>(where);
    entry.cols = in.read_value<int64_t>(where);
    const std::string shape = std::to_string(entry.rows) + " x " + std::to_string(entry.cols);
    if (entry.rows < 0 || entry.cols < 0) in.malformed(where + ": negative shape " + shape);
    if (entry.cols != 0 && static_cast<uint64_t>(entry.rows) > in.remaining() / sizeof(float) / entry.cols) {
      in.malformed(where + ": " + shape + " values exceed the " + std::to_string(in.remaining()) +
                   " bytes that follow");
    }
    entry.offset = in.position();
    in.seek(entry.offset + entry.value_bytes());
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

void save_weights_file(const std::string& path, const std::map<std::string, Tensor*>& tensors) {
  Writer out(path);
  out.write_value<uint64_t>(tensors.size());
  for (const auto& [name, tensor] : tensors) {
    const autograd::Matrix& value = tensor->data;
    out.write_value<uint64_t>(name.size());
    out.write(name.data(), name.size());
    out.write_value<int64_t>(value.rows());
    out.write_value<int64_t>(value.cols());
    out.write(value.data(), sizeof(float) * static_cast<std::size_t>(value.size()));
  }
  out.close();
}

void load_weights_file(const std::string& path, const std::map<std::string, Tensor*>& tensors) {
  Reader in(path);
  const std::vector<Entry> entries = read_entries(in);
  // Values go through a scratch buffer so that a read failing midway leaves the
  // tensor as it was.
  std::vector<float> values;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const auto found = tensors.find(entry.name);
    if (found == tensors.end()) continue;
    autograd::Matrix& target = found->second->data;
    if (!target.has_shape(entry.rows, entry.cols)) {
      throw std::runtime_error("Tensor shape mismatch in saved weights for layer: " + entry.name);
    }
    values.resize(static_cast<std::size_t>(target.size()));
    in.seek(entry.offset);
    in.read(values.data(), entry.value_bytes(), "entry " + std::to_string(i));
    if (!values.empty()) std::memcpy(target.data(), values.data(), entry.value_bytes());
  }
}

}  // namespace varnik::core
