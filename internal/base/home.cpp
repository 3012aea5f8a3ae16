#include "internal/base/home.h"

#include <pwd.h>
#include <unistd.h>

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

}  // namespace orvel::base
