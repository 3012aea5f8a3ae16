/*
 * Reads files through POSIX calls, reporting errors as "operation path: reason". UniqueFd and
 * RegularFile own their descriptors and close them on destruction. OpenRegularFile refuses
 * anything that is not a regular file, or whose reported size exceeds the limit. RegularFile::Read
 * keeps a running count, so a file that grows past the limit while being read still fails, and
 * ReadRegularFile reads to the end through it.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace orvel::base {

std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  // The first letter is lowered so the text reads well after a colon; for example, "No such file
  // or directory" becomes "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {

Error TooLarge(const std::string& path, size_t max_bytes) {
  return Error::New("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
}

// Reads fd to its end; a file that grows past max_bytes while being read
// fails.
Result<std::string> ReadAll(int fd, const std::string& path, size_t max_bytes) {
  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("read " + path + ": " + ErrnoText(errno));
    if (n == 0) return text;
    // Subtracting rather than adding avoids overflow when max_bytes is SIZE_MAX; text.size() never
    // exceeds max_bytes, so the subtraction cannot wrap.
    if (static_cast<size_t>(n) > max_bytes - text.size()) return TooLarge(path, max_bytes);
    text.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps the object from closing the descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReadFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  // SIZE_MAX means that no size limit applies.
  return ReadAll(file.get(), path, SIZE_MAX);
}

// The moved-from object gets -1, so its destructor closes nothing.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      max_bytes_(other.max_bytes_),
      read_(other.read_) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> RegularFile::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("read " + path_ + ": " + ErrnoText(errno));
    // The same overflow-free check as in ReadAll, applied to the running total `read_`.
    if (static_cast<size_t>(n) > max_bytes_ - read_) return TooLarge(path_, max_bytes_);
    read_ += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
}

Result<RegularFile> OpenRegularFile(const std::string& path, size_t max_bytes) {
  // The RegularFile is built before the checks, so every early return below closes the descriptor.
  // O_NONBLOCK keeps the open of a FIFO from blocking, and O_NOCTTY keeps a terminal from becoming
  // the controlling terminal.
  RegularFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), path, max_bytes);
  if (file.fd_ < 0) return Error::New("open " + path + ": " + ErrnoText(errno));
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) return Error::New("read " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  // This check rejects a file that is already too large before any byte is read; later growth is
  // caught in Read.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return TooLarge(path, max_bytes);
  return file;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  auto file = OpenRegularFile(path, max_bytes);
  if (!file.ok()) return file.error();
  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    auto n = file->Read(chunk);
    if (!n.ok()) return n.error();
    // A read of zero bytes marks the end of the file.
    if (*n == 0) return text;
    text.append(chunk, *n);
  }
}

}  // namespace orvel::base
