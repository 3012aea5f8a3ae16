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

// Every text in `conn` that may be a password: the password of a URL's user
// information (raw and decoded) and the value of each "password" setting.
std::vector<std::string> SecretsIn(std::string_view conn) {
  std::vector<std::string> out;
  if (auto span = base::FindURLPassword(conn)) out.emplace_back(conn.substr(span->first, span->second - span->first));
  std::string lower = base::ToLower(conn);
  for (size_t pos = lower.find("password"); pos != std::string::npos; pos = lower.find("password", pos + 8)) {
    size_t i = pos + 8;
    while (i < conn.size() && conn[i] == ' ') ++i;
    if (i >= conn.size() || conn[i] != '=') continue;
    ++i;
    while (i < conn.size() && conn[i] == ' ') ++i;
    std::string value;
    if (i < conn.size() && conn[i] == '\'') {
      for (++i; i < conn.size() && conn[i] != '\''; ++i) {
        if (conn[i] == '\\' && i + 1 < conn.size()) ++i;
        value += conn[i];
      }
    } else {
      while (i < conn.size() && conn[i] != ' ' && conn[i] != '&') value += conn[i++];
    }
    if (!value.empty()) out.push_back(value);
  }
  // Decoded forms too: libpq may echo either.
  size_t n = out.size();
  for (size_t k = 0; k < n; ++k) {
    std::string decoded;
    const std::string& s = out[k];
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
    if (decoded != s) out.push_back(decoded);
  }
  // Longest first, so a secret inside another is not replaced piecemeal.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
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

Result<ConnParams> Parse(const std::string& conn, const std::vector<std::string>& secrets) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conn.c_str(), &err);
  if (options == nullptr) {
    std::string text = err != nullptr ? err : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return Error::New(HideSecrets(std::move(text), secrets));
  }
  ConnParams params;
  Error bad;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "port" && !ValidPorts(o->val)) {
      bad = Error::New("invalid port " + base::Quote(HideSecrets(o->val, secrets)));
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

std::string RedactConnString(std::string_view conn) { return HideSecrets(std::string(conn), SecretsIn(conn)); }

Result<std::unique_ptr<DB>> NewDB(const Context& ctx, const Config& config) {
  std::vector<std::string> secrets = SecretsIn(config.url);
  auto params = Parse(config.url, secrets);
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
