// The agent's self-registration with the daemon: when a shared secret is
// configured, one POST of the agent's identity to
// "<control_plane.http_url>/api/v1/agents/register" with the header
// "X-Agent-Secret", at start and every interval until the context ends.
//
//   std::jthread task([&] { (void)agent::Register(ctx, cfg, logger); });
//
// The shared secret goes only over https or to a loopback address; over
// plain http to another host it would cross the network in clear, so
// registration is switched off with a warning instead. Redirects are not
// followed, so the secret never reaches another server. The daemon as built
// answers every registration 404.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/httpclient/client.h"

namespace orvel::agent {

inline constexpr std::string_view kRegisterPath = "/api/v1/agents/register";

struct RegisterConfig {
  std::string control_plane_url;  // base URL of the daemon's HTTP API; required
  std::string shared_secret;      // "X-Agent-Secret"; empty switches registration off
  std::string tenant_id;          // required
  std::string name;               // required
  std::string kind;               // required
  std::string hostname;           // empty: the operating system's host name
  std::string version;
  base::Duration interval{0};                       // <= 0: 30 s
  const httpclient::Client* http_client = nullptr;  // none: a client with a 10 s time-out
  bool insecure_skip_verify = false;
  std::string cert_file;  // client certificate (PEM), with key_file
  std::string key_file;
  std::string ca_file;  // replaces the system's roots
};

// The request body; members written in this order.
struct AgentRegisterRequest {
  std::string hostname;
  std::string kind;
  std::string name;
  std::string tenant_id;
  std::string version;

  void WriteJson(base::JsonWriter& w) const;
};

// Registers now and on every tick until `ctx` ends; returns then without
// error, also when registration is off (logged at info) or refused for a
// plaintext non-loopback URL (a warning). A failed attempt is a warning
// "agent: register tick failed"; the next tick tries again. Errors, before
// any attempt and logged at error level too: "agent register:
// ControlPlaneURL, TenantID, Name, and Kind are required", "agent register:
// <TLS settings error>".
base::Status Register(const base::Context& ctx, RegisterConfig cfg, const base::Logger& logger);

// The client TLS settings: none unless a certificate and key, a CA file or
// skip-verification is given. Errors: "load client cert: %w", "read CA file:
// %w", "parse CA file %q: no certs found".
base::Result<std::optional<httpclient::TLSOptions>> BuildRegisterTLSConfig(const RegisterConfig& cfg);

// One attempt. Errors: "new request: %w", "POST: %w", "register: status %d: %s"
// (any status but 200, with the first 200 bytes of the answer).
base::Status PostRegister(const base::Context& ctx, const httpclient::Client& client, const RegisterConfig& cfg);

// `s` cut to 200 bytes with "..." appended when it is longer.
std::string Truncate(std::string_view s);

// Whether the shared secret may be sent to `url`: https, or http to a
// loopback host.
bool SecretMayTravel(std::string_view url);

}  // namespace orvel::agent
