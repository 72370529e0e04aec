#include "core/BinaryWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace varnik::core {

// Integers and floats are written in host order.
static_assert(std::endian::native == std::endian::little, "the file layouts are little-endian");

namespace {

namespace fs = std::filesystem;

// The file a path finally names, following symbolic links the way opening it would;
// empty for a chain of links that never ends.
std::string resolve_links(const std::string& path) {
  fs::path current = path;
  std::error_code error;
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(current, error))) return current.string();
    const fs::path link = fs::read_symlink(current, error);
    if (error) return {};
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return {};
}

// A new, empty file beside target, created with the permissions a plain open would
// give it (or the target's own when it exists).
std::FILE* create_temporary(const std::string& target, const struct stat* existing, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = target + ".tmp" + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    if (existing != nullptr) (void)::fchmod(fd, existing->st_mode & 07777);
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
      ::close(fd);
      ::unlink(name.c_str());
    }
    return file;
  }
  return nullptr;
}

// The process id in the name of one of target's temporary files
// (<name>.tmp<pid>.<n>); 0 for any other name.
pid_t temporary_owner(const std::string& file_name, const std::string& target_name) {
  const std::string prefix = target_name + ".tmp";
  if (file_name.size() <= prefix.size() || file_name.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string rest = file_name.substr(prefix.size());
  const std::size_t dot = rest.find('.');
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  if (dot == std::string::npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return 0;
  return static_cast<pid_t>(std::stol(rest.substr(0, dot)));
}

// Whether no process has this id any more. A process of another user still
// exists (EPERM); one whose id has been reused by a new process counts as alive,
// so its files are left alone.
bool process_gone(pid_t pid) { return pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the temporary files beside target that saves of processes no longer
// running left behind (killed mid-write). Files of live processes, which may be
// saving now, stay. Best effort: a folder that cannot be read is left as it is.
void remove_stale_temporaries(const std::string& target) {
  const fs::path path = target;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string target_name = path.filename().string();
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const pid_t owner = temporary_owner(it->path().filename().string(), target_name);
    std::error_code ignored;
    if (owner > 0 && process_gone(owner)) fs::remove(it->path(), ignored);
  }
}

}  // namespace

BinaryWriter::BinaryWriter(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {
  const std::string target = path_.find('\0') == std::string::npos ? resolve_links(path_) : std::string();
  struct stat status {};
  const bool exists = !target.empty() && ::stat(target.c_str(), &status) == 0;
  if (!target.empty() && exists && !S_ISREG(status.st_mode)) {
    if (!S_ISDIR(status.st_mode)) file_ = std::fopen(target.c_str(), "wb");
  } else if (!target.empty()) {
    file_ = create_temporary(target, exists ? &status : nullptr, temporary_);
    if (file_ != nullptr) target_ = target;
  }
  if (file_ == nullptr) throw std::runtime_error("Cannot open file for writing: " + path_);
}

BinaryWriter::~BinaryWriter() {
  if (file_ != nullptr) std::fclose(file_);
  if (!target_.empty() && !committed_) ::unlink(temporary_.c_str());
}

void BinaryWriter::write_bytes(const void* bytes, std::size_t count) {
  if (file_ == nullptr) fail();
  if (count != 0 && std::fwrite(bytes, 1, count, file_) != count) fail();
}

void BinaryWriter::write_floats(const autograd::Matrix& m) {
  write_bytes(m.data(), sizeof(float) * static_cast<std::size_t>(m.size()));
}

void BinaryWriter::write_shaped(const std::vector<autograd::Matrix>& matrices) {
  write<uint64_t>(matrices.size());
  for (const autograd::Matrix& m : matrices) {
    write<int64_t>(m.rows());
    write<int64_t>(m.cols());
    write_floats(m);
  }
}

void BinaryWriter::close() {
  if (closed_) return;
  if (file_ == nullptr) fail();  // an earlier close failed
  // Buffered bytes reach the file system here, so a full disk often shows up only
  // now; the sync makes the renamed file complete even after a power loss.
  bool written = std::fflush(file_) == 0;
  if (written && !target_.empty()) written = ::fsync(::fileno(file_)) == 0;
  written = std::fclose(std::exchange(file_, nullptr)) == 0 && written;
  if (!written) fail();
  closed_ = true;
}

void BinaryWriter::commit() {
  close();
  if (target_.empty() || committed_) return;
  // Within one folder a rename replaces the target in one step: a reader sees the
  // old file or the new one, never a mixture.
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) fail();
  committed_ = true;
  remove_stale_temporaries(target_);
}

void BinaryWriter::fail() const { throw std::runtime_error("Failed to write " + what_ + ": " + path_); }

}  // namespace varnik::core
