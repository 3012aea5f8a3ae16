#include "internal/pellaris/hostid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/home.h"
#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "internal/winservice/logfile.h"

namespace orvel::pellaris {

using base::Error;
using base::Result;

namespace {

// A host file larger than this is not ours: it is replaced.
constexpr size_t kMaxHostFileBytes = 64 << 10;

Error SysError(int err) { return Error::New(base::ErrnoText(err)); }

// The stored identifier, or empty when the file holds none.
std::string ReadHostID(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxHostFileBytes);
  if (!text.ok()) return "";
  auto doc = base::ParseJson(*text);
  if (!doc.ok() || !doc->is_object()) return "";
  const base::Json* id = base::Member(*doc, "host_id");
  if (id == nullptr || !id->is_string()) return "";
  return id->get<std::string>();
}

// Writes `content` to a new file beside `path` (mode 0600), flushes it and
// renames it over `path`.
base::Status WriteAtomically(const std::string& path, std::string_view content) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError(errno);
  int err = 0;
  if (::fchmod(fd, 0600) != 0) err = errno;
  for (size_t done = 0; err == 0 && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return SysError(err);
  }
  return {};
}

// A file the user owns that others may read (written by hand, copied in)
// becomes the owner's alone; a failure leaves it as it was.
void NarrowToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
  (void)::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

std::string HostIDFile(const std::string& home) { return home + "/.config/orvel-pellaris/host.json"; }

Result<std::string> ResolveOrPersistHostID(const base::EnvLookup& env) {
  auto home = base::UserHomeDir(env);
  if (!home.ok()) return Error::Wrap(home.error(), "user home");
  const std::string path = HostIDFile(*home);
  if (std::string id = ReadHostID(path); !id.empty()) {
    NarrowToOwner(path);
    return id;
  }

  const std::string dir = path.substr(0, path.find_last_of('/'));
  // "mkdir <folder>: <cause>", naming the folder that could not be made.
  if (auto st = winservice::MakeDirAll(dir, 0700); !st.ok()) return st.error();
  std::string id = base::NewUUID();
  std::string content = "{\"host_id\":";
  base::AppendJsonString(content, id);
  content += '}';
  if (auto st = WriteAtomically(path, content); !st.ok()) return Error::Wrap(st.error(), "write " + path);
  return id;
}

}  // namespace orvel::pellaris
