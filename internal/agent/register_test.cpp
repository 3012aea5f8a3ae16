/*
 * Tests registration against a local HTTP endpoint that records each request it receives. The
 * tests cover the loop's requests and their body, how non-200 answers become errors and warnings,
 * the settings that stop registration before anything is sent, the TLS option builder and the URL
 * check for the secret. Loop tests run Register on a separate thread with a cancellable context
 * and stop it once enough requests have arrived; single-attempt tests call PostRegister directly
 * with a default client. Log output goes to a shared capturing sink for inspection.
 */
#include "internal/agent/register.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <thread>

#include "internal/httpserver/test_util.h"
#include "internal/transport/test_util.h"

namespace orvel::agent {
namespace {

using namespace std::chrono_literals;

// What the registration endpoint received.
struct Seen {
  std::string method, path, content_type, secret, body;
};

// Wraps a test server whose handler records the method, raw path, content type, secret header and
// body of each request, then answers with the fixed status and body.
class Endpoint {
 public:
  explicit Endpoint(int status = 200, std::string answer = "{\"id\":\"a-1\"}")
      : server_([this, status, answer](httpserver::Request& req, httpserver::Response& res) {
          {
            // The handler runs on the server's thread while the test reads seen(), so both sides
            // lock mu_.
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.raw_path, std::string(req.headers.Get("Content-Type")),
                             std::string(req.headers.Get("X-Agent-Secret")), req.body});
          }
          res.status = status;
          res.body = answer;
        }) {}
  // Returns a copy so callers can inspect it without holding the lock.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return server_.url(); }

 private:
  // mu_ and seen_ are declared before server_, so they are built before the handler can run and
  // destroyed only after the server.
  std::mutex mu_;
  std::vector<Seen> seen_;
  httpserver::testing::TestServer server_;
};

// Sets every required field plus a secret and version; hostname stays empty so Register fills in
// the host's name.
RegisterConfig Config(std::string url) {
  return {.control_plane_url = std::move(url),
          .shared_secret = "s3cret",
          .tenant_id = "00000000-0000-0000-0000-000000000001",
          .name = "pellaris-test",
          .kind = "agent",
          .version = "0.1.0"};
}

std::string OSHostName() {
  // The buffer is zeroed and gethostname gets one byte less, so the last byte stays a terminator
  // even for a name that fills the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

class RegisterTest : public ::testing::Test {
 protected:
  // Debug level, so every record reaches the sink.
  base::Logger Log() { return base::Logger(sink_, base::LogLevel::kDebug); }
  // Runs Register until `done` says so (or 20 s pass), then cancels it.
  base::Status RunUntil(const RegisterConfig& cfg, const std::function<bool()>& done) {
    // Cancelling ctx is what makes Register return; without it join would block for good.
    const base::Context ctx = base::Context::WithCancel(base::Context());
    base::Status result = base::Error::New("not returned");
    std::thread task([&] { result = Register(ctx, cfg, Log()); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
    task.join();
    return result;
  }
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
};

TEST_F(RegisterTest, PostsAtStartAndOnEveryTick) {
  Endpoint endpoint;
  RegisterConfig cfg = Config(endpoint.url());
  // A 20 ms interval reaches three requests (one at start, then two ticks) quickly.
  cfg.interval = 20ms;
  auto st = RunUntil(cfg, [&] { return endpoint.seen().size() >= 3; });
  EXPECT_TRUE(st.ok());
  auto seen = endpoint.seen();
  ASSERT_GE(seen.size(), 3u);
  // Member order follows AgentRegisterRequest::WriteJson, and the hostname is the one Register
  // filled in.
  const std::string body = "{\"hostname\":\"" + OSHostName() +
                           "\",\"kind\":\"agent\",\"name\":\"pellaris-test\",\"tenant_id\":\"00000000-0000-0000-0000-"
                           "000000000001\",\"version\":\"0.1.0\"}";
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/api/v1/agents/register");
    EXPECT_EQ(s.content_type, "application/json");
    EXPECT_EQ(s.secret, "s3cret");
    EXPECT_EQ(s.body, body);
  }
  // Success logs nothing; only the attempt the cancellation cut short may
  // be logged as a failed tick.
  for (const auto& r : sink_->records()) {
    EXPECT_TRUE(r.Find("error")->Text().ends_with(": context canceled")) << base::FormatLogLine(r);
  }
}

TEST_F(RegisterTest, EveryAnswerButTwoHundredFails) {
  struct Case {
    int status;
    std::string answer;
    std::string want;
  };
  // 300 bytes exceed the 200-byte cut and exactly 200 do not, which checks the boundary of
  // Truncate.
  const std::string long_body(300, 'x');
  const std::string exact(200, 'y');
  // The 404 answer's trailing newline is kept in the message; 201 and 204 fail with an empty body
  // after the colon.
  const Case cases[] = {
      {404, "{\"error\":\"agent registration is not enabled on this deployment\"}\n",
       "register: status 404: {\"error\":\"agent registration is not enabled on this deployment\"}\n"},
      {201, "", "register: status 201: "},
      {204, "", "register: status 204: "},
      {500, long_body, "register: status 500: " + long_body.substr(0, 200) + "..."},
      {500, exact, "register: status 500: " + exact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Endpoint endpoint(c.status, c.answer);
    // A default client is enough for a plain http endpoint.
    httpclient::Client client;
    auto st = PostRegister(base::Context(), client, Config(endpoint.url()));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }

  // In the loop a failure is a warning and the loop goes on.
  Endpoint refusing(404, "{\"error\":\"agent registration is not enabled on this deployment\"}");
  RegisterConfig cfg = Config(refusing.url());
  cfg.interval = 10ms;
  // Waiting for two requests proves a failed attempt did not stop the loop.
  EXPECT_TRUE(RunUntil(cfg, [&] { return refusing.seen().size() >= 2; }).ok());
  auto warn = sink_->Find("agent: register tick failed");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, base::LogLevel::kWarn);
  EXPECT_EQ(warn->Find("error")->Text(),
            "register: status 404: {\"error\":\"agent registration is not enabled on this deployment\"}");
  EXPECT_EQ(warn->Find("name")->Text(), "pellaris-test");
  // The secret travels only as a header and must not appear in any captured log line.
  for (const auto& r : sink_->records()) EXPECT_EQ(base::FormatLogLine(r).find("s3cret"), std::string::npos);
}

TEST_F(RegisterTest, TrailingSlashGivesADoubleSlash) {
  Endpoint endpoint;
  httpclient::Client client;
  // The request still succeeds; the server sees the doubled slash in its raw path.
  ASSERT_TRUE(PostRegister(base::Context(), client, Config(endpoint.url() + "/")).ok());
  EXPECT_EQ(endpoint.seen().at(0).path, "//api/v1/agents/register");
}

TEST_F(RegisterTest, OffOrRefusedSettingsSendNothing) {
  Endpoint endpoint;
  struct Case {
    std::string name;
    RegisterConfig cfg;
    std::string error;  // empty: returns without error
    std::string message;
    base::LogLevel level;
  };
  // Each case starts from a valid config aimed at the live endpoint and changes one thing, so any
  // request that slipped through would be recorded.
  auto with = [&](auto change) {
    RegisterConfig c = Config(endpoint.url());
    change(c);
    return c;
  };
  const std::string startup =
      "agent: registration startup failed — this daemon will be invisible on the Console Dashboard until the config "
      "is fixed";
  // The CA case uses /dev/null, readable but empty, so it fails at the certificate check; the
  // plaintext case names a non-loopback host over http.
  const Case cases[] = {
      {"no shared secret", with([](auto& c) { c.shared_secret.clear(); }), "",
       "agent: registration disabled (no shared secret)", base::LogLevel::kInfo},
      {"no URL", with([](auto& c) { c.control_plane_url.clear(); }),
       "agent register: ControlPlaneURL, TenantID, Name, and Kind are required", startup, base::LogLevel::kError},
      {"no kind", with([](auto& c) { c.kind.clear(); }),
       "agent register: ControlPlaneURL, TenantID, Name, and Kind are required", startup, base::LogLevel::kError},
      {"CA file without certificates", with([](auto& c) { c.ca_file = "/dev/null"; }),
       "agent register: parse CA file \"/dev/null\": no certs found", startup, base::LogLevel::kError},
      {"plaintext to another host", with([](auto& c) { c.control_plane_url = "http://daemon.orvel.example:3000"; }), "",
       "agent: registration disabled: the shared secret would cross the network in clear; use an https "
       "control_plane.http_url or a loopback address",
       base::LogLevel::kWarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so Find sees only this case's log line.
    sink_->Clear();
    // Each returns at once, without waiting for the context.
    auto st = Register(base::Context(), c.cfg, Log());
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    }
    auto line = sink_->Find(c.message);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, c.level);
  }
  // No case sent anything, because each stops before PostRegister.
  EXPECT_TRUE(endpoint.seen().empty());
}

TEST(RegisterTLSTest, SettingsAndTheirErrors) {
  transport::testing::PKI pki;
  const std::string missing = pki.File("missing.pem");
  struct Case {
    std::string name;
    RegisterConfig cfg;
    std::string error;                           // empty: no error
    std::optional<httpclient::TLSOptions> want;  // when no error
  };
  // A certificate without its key yields no options at all, while skip-verification alone yields
  // options with no files.
  const Case cases[] = {
      {"nothing given", {}, "", std::nullopt},
      {"certificate without key", {.cert_file = pki.client_cert}, "", std::nullopt},
      {"skip verification alone",
       {.insecure_skip_verify = true},
       "",
       httpclient::TLSOptions{.insecure_skip_verify = true}},
      {"pair and CA",
       {.cert_file = pki.client_cert, .key_file = pki.client_key, .ca_file = pki.ca_file},
       "",
       httpclient::TLSOptions{.ca_file = pki.ca_file, .cert_file = pki.client_cert, .key_file = pki.client_key}},
      {"key of another certificate",
       {.cert_file = pki.client_cert, .key_file = pki.other_key},
       "load client cert: tls: private key does not match public key",
       std::nullopt},
      {"missing CA file",
       {.ca_file = missing},
       "read CA file: open " + missing + ": no such file or directory",
       std::nullopt},
      {"CA file without certificates",
       {.ca_file = pki.not_pem},
       "parse CA file \"" + pki.not_pem + "\": no certs found",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildRegisterTLSConfig(c.cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    // TLSOptions is compared on the four members the builder sets.
    EXPECT_EQ((*got)->ca_file, c.want->ca_file);
    EXPECT_EQ((*got)->cert_file, c.want->cert_file);
    EXPECT_EQ((*got)->key_file, c.want->key_file);
    EXPECT_EQ((*got)->insecure_skip_verify, c.want->insecure_skip_verify);
  }
}

TEST(SecretMayTravelTest, Table) {
  struct Case {
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"https://daemon.orvel.example", true},
      {"HTTPS://10.0.0.1:3000", true},
      {"http://127.0.0.1:3000", true},
      {"http://localhost:3000/base", true},
      {"http://[::1]:3000", true},
      {"http://user:pw@127.0.0.1:3000", true},
      {"http://10.0.0.1:3000", false},
      {"http://daemon.orvel.example", false},
      {"http://127.0.0.1.orvel.example", false},
      {"http://evil@10.0.0.1/x@127.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:3000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SecretMayTravel(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace orvel::agent
