/*
 * Runs the agent's periodic self-registration. Register checks the settings in a fixed order,
 * fills in defaults, builds or borrows an HTTP client, then calls PostRegister once at once and
 * again on every tick of base::RunEvery. PostRegister serialises an AgentRegisterRequest built
 * from the config, posts it with the shared-secret header, and turns any status but 200 into an
 * error quoting the start of the answer. SecretMayTravel, helped by SchemeAndAuthority, decides
 * whether the URL may carry the secret. BuildRegisterTLSConfig turns the certificate settings into
 * client TLS options, or none.
 */
#include "internal/agent/register.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "internal/base/file.h"
#include "internal/base/home.h"
#include "internal/base/redact.h"
#include "internal/base/ticker.h"
#include "internal/config/url.h"
#include "internal/transport/client.h"
#include "internal/transport/pem.h"

namespace orvel::agent {

using base::Error;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDefaultInterval = 30s;
constexpr base::Duration kRequestTimeout = 10s;
// kMaxShownBody bounds the answer text quoted in an error, and kMaxReadBody caps the body view
// before that cut, so an error shows at most the first 200 bytes.
constexpr size_t kMaxShownBody = 200;
constexpr size_t kMaxReadBody = 65536;

// "scheme" and "host:port" of a URL; empty parts when it has none.
std::pair<std::string, std::string_view> SchemeAndAuthority(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return {base::ToLower(url.substr(0, sep)), rest};
}

}  // namespace

void AgentRegisterRequest::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("hostname", hostname)
      .Field("kind", kind)
      .Field("name", name)
      .Field("tenant_id", tenant_id)
      .Field("version", version)
      .EndObject();
}

std::string Truncate(std::string_view s) {
  if (s.size() <= kMaxShownBody) return std::string(s);
  return std::string(s.substr(0, kMaxShownBody)) + "...";
}

bool SecretMayTravel(std::string_view url) {
  const auto [scheme, authority] = SchemeAndAuthority(url);
  // Any https target passes whatever its host; plain http passes only when
  // transport::IsLoopbackTarget accepts the host:port, and every other scheme is refused.
  if (scheme == "https") return true;
  return scheme == "http" && transport::IsLoopbackTarget(authority);
}

Result<std::optional<httpclient::TLSOptions>> BuildRegisterTLSConfig(const RegisterConfig& cfg) {
  // A certificate counts only together with its key; one without the other is ignored, and if
  // nothing else is set the result is no TLS options at all.
  const bool pair = !cfg.cert_file.empty() && !cfg.key_file.empty();
  if (!pair && cfg.ca_file.empty() && !cfg.insecure_skip_verify) return std::optional<httpclient::TLSOptions>();
  httpclient::TLSOptions tls{.insecure_skip_verify = cfg.insecure_skip_verify};
  if (pair) {
    // The pair is loaded only to prove the files parse and match; the options keep just the file
    // names.
    if (auto loaded = transport::LoadKeyPair(cfg.cert_file, cfg.key_file); !loaded.ok()) {
      return Error::Wrap(loaded.error(), "load client cert");
    }
    tls.cert_file = cfg.cert_file;
    tls.key_file = cfg.key_file;
  }
  if (!cfg.ca_file.empty()) {
    auto pem = base::ReadFile(cfg.ca_file);
    if (!pem.ok()) return Error::Wrap(pem.error(), "read CA file");
    // A readable CA file that holds no certificate, such as an empty one, is refused here, before
    // any request is made.
    if (transport::CertificatesPEM(*pem).empty()) {
      return Error::New("parse CA file " + base::Quote(cfg.ca_file) + ": no certs found");
    }
    tls.ca_file = cfg.ca_file;
  }
  return std::optional<httpclient::TLSOptions>(std::move(tls));
}

Status PostRegister(const base::Context& ctx, const httpclient::Client& client, const RegisterConfig& cfg) {
  auto body = base::ToJson(AgentRegisterRequest{.hostname = cfg.hostname,
                                                .kind = cfg.kind,
                                                .name = cfg.name,
                                                .tenant_id = cfg.tenant_id,
                                                .version = cfg.version});
  if (!body.ok()) return Error::Wrap(body.error(), "marshal");
  // Plain concatenation, so a base URL ending in '/' yields a path starting with "//".
  const std::string url = cfg.control_plane_url + std::string(kRegisterPath);
  // The joined URL is parsed first, so a malformed base fails as "new request" before anything is
  // sent.
  if (auto st = config::ParseURLReference(url); !st.ok()) return Error::Wrap(st.error(), "new request");
  auto res = client.Post(url, {{"Content-Type", "application/json"}, {"X-Agent-Secret", cfg.shared_secret}},
                         std::move(*body), ctx);
  if (!res.ok()) return Error::Wrap(res.error(), "POST");
  // Only 200 counts as success; 201 and 204 are errors too.
  if (res->status == 200) return {};
  // A 300-byte answer shows its first 200 bytes plus "..."; one of exactly 200 bytes is shown
  // whole.
  return Error::New("register: status " + std::to_string(res->status) + ": " +
                    Truncate(std::string_view(res->body).substr(0, kMaxReadBody)));
}

Status Register(const base::Context& ctx, RegisterConfig cfg, const base::Logger& logger) {
  // The secret is checked first, so a config without one returns at info level even when required
  // fields are missing.
  if (cfg.shared_secret.empty()) {
    logger.Info("agent: registration disabled (no shared secret)", {{"name", cfg.name}, {"kind", cfg.kind}});
    return {};
  }
  // Logs the failure at error level with name and kind, then hands the same error back for
  // returning.
  auto startup_failed = [&](const Error& err) {
    logger.Error(
        "agent: registration startup failed — this daemon will be invisible on the Console Dashboard until the "
        "config is fixed",
        {{"name", cfg.name}, {"kind", cfg.kind}, {"error", err}});
    return err;
  };
  if (cfg.control_plane_url.empty() || cfg.tenant_id.empty() || cfg.name.empty() || cfg.kind.empty()) {
    return startup_failed(Error::New("agent register: ControlPlaneURL, TenantID, Name, and Kind are required"));
  }
  // A refusal here is a warning and a success, not an error; the URL is logged redacted.
  if (!SecretMayTravel(cfg.control_plane_url)) {
    logger.Warn(
        "agent: registration disabled: the shared secret would cross the network in clear; use an https "
        "control_plane.http_url or a loopback address",
        {{"name", cfg.name}, {"kind", cfg.kind}, {"url", base::RedactURL(cfg.control_plane_url)}});
    return {};
  }
  // cfg is a copy, so filling in defaults here leaves the caller's settings untouched.
  if (cfg.interval <= base::Duration::zero()) cfg.interval = kDefaultInterval;
  if (cfg.hostname.empty()) cfg.hostname = base::HostName();

  // A locally built client lives in `own` for the whole loop; `client` refers either to it or to
  // the caller's client, which must outlive this call.
  std::optional<httpclient::Client> own;
  if (cfg.http_client == nullptr) {
    auto tls = BuildRegisterTLSConfig(cfg);
    if (!tls.ok()) return startup_failed(Error::Wrap(tls.error(), "agent register"));
    // Redirects are off so the secret header is not carried on to whatever location a redirect
    // names.
    httpclient::Options options{.timeout = kRequestTimeout, .follow_redirects = false};
    if (*tls) options.tls = std::move(**tls);
    own.emplace(std::move(options));
  }
  const httpclient::Client& client = own ? *own : *cfg.http_client;

  auto attempt = [&] {
    if (auto st = PostRegister(ctx, client, cfg); !st.ok()) {
      logger.Warn("agent: register tick failed", {{"name", cfg.name}, {"kind", cfg.kind}, {"error", st.error()}});
    }
  };
  // The first attempt runs before the first tick; failures only log, so the loop keeps going and
  // Register returns success once RunEvery returns.
  attempt();
  base::RunEvery(ctx, cfg.interval, attempt);
  return {};
}

}  // namespace orvel::agent
