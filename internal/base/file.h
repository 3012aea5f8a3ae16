// Reading whole files.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "internal/base/result.h"

namespace orvel::base {

// The operating system's text for an errno value, lower-case as error texts
// are ("no such file or directory").
std::string ErrnoText(int err);

// A file descriptor, closed when destroyed; -1 holds none.
//
//   base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (file.get() < 0) return ...;
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it; holds none after.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole content of a file. Errors read "open <path>: <cause>" or
// "read <path>: <cause>".
Result<std::string> ReadFile(const std::string& path);

// The whole content of a regular file of at most `max_bytes`, for files
// that someone else writes: anything else at the path (a FIFO, a device, a
// folder) is refused without blocking on it. Errors read "open <path>:
// <cause>", "read <path>: <cause>", "read <path>: not a regular file" or
// "read <path>: larger than <max_bytes> bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// A regular file open for reading, as OpenRegularFile gives it; closed on
// destruction.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  // The next bytes of the file into `buf`: how many, 0 at its end. Errors
  // read "read <path>: <cause>", and "read <path>: larger than <max_bytes>
  // bytes" for a file that grows past its bound while it is read.
  Result<size_t> Read(std::span<char> buf);

 private:
  friend Result<RegularFile> OpenRegularFile(const std::string& path, size_t max_bytes);
  RegularFile(int fd, std::string path, size_t max_bytes) : fd_(fd), path_(std::move(path)), max_bytes_(max_bytes) {}

  int fd_;
  std::string path_;
  size_t max_bytes_;
  size_t read_ = 0;
};

// ReadRegularFile's checks without reading: the file to read piece by piece.
// The same errors, but for the reads.
Result<RegularFile> OpenRegularFile(const std::string& path, size_t max_bytes);

}  // namespace orvel::base
