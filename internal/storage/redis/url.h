// The standard Redis URL: redis://[user[:password]@]host[:port][/db][?option=value&...],
// and rediss:// for TLS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/text.h"

namespace orvel::redis {

struct URLOptions {
  std::string host = "localhost";
  int port = 6379;
  std::string username;
  std::string password;
  int64_t db = 0;
  bool tls = false;
  // Client settings the query may carry (dial_timeout, read_timeout,
  // write_timeout, pool_size, min_idle_conns); the client's configured
  // values replace them.
  base::Duration dial_timeout{0};
  base::Duration read_timeout{0};
  base::Duration write_timeout{0};
  int64_t pool_size = 0;
  int64_t min_idle_conns = 0;
};

// Reads a Redis URL. The user and password are percent-decoded; the
// database number comes from the path or from the option "db". Error texts
// never show the password.
base::Result<URLOptions> ParseURL(std::string_view url);

}  // namespace orvel::redis
