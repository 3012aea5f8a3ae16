/*
 * Finds the home folder, first from a non-empty HOME in the given lookup and then from the
 * password database entry for the real user id. Also reads the host name.
 */
#include "internal/base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace orvel::base {

Result<std::string> UserHomeDir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Error::New("home folder unknown: $HOME is not set and the password database names none");
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The size leaves the zeroed last byte as a terminator in case the name fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace orvel::base
