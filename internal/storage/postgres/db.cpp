#include "internal/storage/postgres/db.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>

#include "internal/base/redact.h"

namespace orvel::postgres {
namespace {

using base::Context;
using base::Error;
using base::Result;

// The passwords of `conn`, found by position, as written and %-decoded:
// libpq may echo either.
std::vector<std::string> SecretsIn(std::string_view conn) {
  std::vector<std::string> out;
  for (const auto& [first, last] : base::FindPasswords(conn)) {
    const std::string_view s = conn.substr(first, last - first);
    out.emplace_back(s);
    std::string decoded;
    for (size_t i = 0; i < s.size(); ++i) {
      int v = 0;
      if (s[i] == '%' && i + 2 < s.size() &&
          std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
        decoded += static_cast<char>(v);
        i += 2;
      } else {
        decoded += s[i];
      }
    }
    if (decoded != s) out.push_back(std::move(decoded));
  }
  return out;
}

// Every port in a (possibly comma-separated) list must be a number 1..65535.
bool ValidPorts(std::string_view ports) {
  while (true) {
    size_t comma = ports.find(',');
    std::string_view p = ports.substr(0, comma);
    if (!p.empty()) {
      int n = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      if (ec != std::errc() || end != p.data() + p.size() || n < 1 || n > 65535) return false;
    }
    if (comma == std::string_view::npos) return true;
    ports = ports.substr(comma + 1);
  }
}

// A connection string that does not parse is reported without what the
// parser echoes of it when it holds a password: a malformed string's echo
// may be any piece of the password.
Result<ConnParams> Parse(const std::string& conn) {
  const bool has_password = !base::FindPasswords(conn).empty();
  auto hide = [&](std::string text) { return has_password ? base::HideQuotedEcho(text) : text; };
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conn.c_str(), &err);
  if (options == nullptr) {
    std::string text = err != nullptr ? err : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return Error::New(hide(HideSecrets(std::move(text), {})));
  }
  ConnParams params;
  Error bad;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "port" && !ValidPorts(o->val)) {
      bad = Error::New(hide("invalid port " + base::Quote(o->val)));
    }
    params.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(options);
  if (!bad.ok()) return bad;
  return params;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.max_conns = 20;
  c.min_conns = 2;
  c.max_conn_lifetime = std::chrono::minutes(30);
  c.max_conn_idle_time = std::chrono::minutes(5);
  c.health_check_period = std::chrono::seconds(60);
  return c;
}

std::string RedactConnString(std::string_view conn) { return base::RedactURL(conn); }

Result<std::unique_ptr<DB>> NewDB(const Context& ctx, const Config& config) {
  std::vector<std::string> secrets = SecretsIn(config.url);
  auto params = Parse(config.url);
  if (!params.ok()) return Error::Wrap(params.error(), "postgres: parse config");

  const Config defaults = DefaultConfig();
  PoolLimits limits;
  limits.max_conns = config.max_conns > 0 ? config.max_conns : defaults.max_conns;
  limits.min_conns = config.min_conns >= 0 ? config.min_conns : defaults.min_conns;
  limits.max_conn_lifetime =
      config.max_conn_lifetime > base::Duration::zero() ? config.max_conn_lifetime : defaults.max_conn_lifetime;
  limits.max_conn_idle_time =
      config.max_conn_idle_time > base::Duration::zero() ? config.max_conn_idle_time : defaults.max_conn_idle_time;
  limits.health_check_period =
      config.health_check_period > base::Duration::zero() ? config.health_check_period : defaults.health_check_period;

  if (limits.min_conns > limits.max_conns) {
    return Error::Wrap(Error::New("min_conns " + std::to_string(limits.min_conns) + " is above max_conns " +
                                  std::to_string(limits.max_conns)),
                       "postgres: create pool");
  }
  const base::Clock& clock = config.clock != nullptr ? *config.clock : base::RealClock();
  auto pool = std::make_unique<ConnPool>(std::move(*params), std::move(secrets), limits, clock);
  if (auto st = pool->Ping(ctx); !st.ok()) {
    pool->Close();
    return Error::Wrap(st.error(), "postgres: ping failed");
  }
  pool->Start(ctx);
  return std::unique_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() { Close(); }

void DB::Close() { pool_->Close(); }

base::Status DB::Ping(const Context& ctx) {
  if (auto st = pool_->Ping(ctx); !st.ok()) return Error::Wrap(st.error(), "postgres: ping");
  return {};
}

}  // namespace orvel::postgres
