/*
 * Exercises the transport client against an in-process gRPC server on a kernel-chosen loopback
 * port. Server registers one MetadataRecorder as both services. CallBoth makes a unary and a
 * streaming call through a dialled channel and reads what the recorder saw after each, so every
 * DialControlPlane test compares exact metadata lists. ClientTLSTest adds server credentials and
 * client settings built from a PKI fixture. The last two tables check ClientTLSConfig's errors and
 * IsLoopbackTarget case by case.
 */
#include "internal/transport/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/testservers/servers.h"
#include "internal/transport/test_util.h"
#include "pkg/proto/call.h"
#include "tarnix/v1/events.grpc.pb.h"
#include "tarnix/v1/policy.grpc.pb.h"

namespace orvel::transport {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::string>;

// Notes the "authorization" and "x-caller" values of every call it serves:
// one unary method and one streaming method.
class MetadataRecorder final : public tarnix::v1::EventService::Service, public tarnix::v1::PolicyService::Service {
 public:
  // Records before replying, so by the time the client sees OK, Last already holds this call.
  grpc::Status PublishEvent(grpc::ServerContext* ctx, const tarnix::v1::Event*, tarnix::v1::EventAck*) override {
    Note(ctx);
    return grpc::Status::OK;
  }
  grpc::Status StreamPolicyUpdates(grpc::ServerContext* ctx, const tarnix::v1::StreamPolicyUpdatesRequest*,
                                   grpc::ServerWriter<tarnix::v1::PolicyUpdate>* writer) override {
    Note(ctx);
    // One empty update lets the client's read loop see a message before the stream ends.
    writer->Write(tarnix::v1::PolicyUpdate());
    return grpc::Status::OK;
  }
  // The values of the last call, "authorization" ones first.
  Values Last() {
    // Calls are served on gRPC's threads while the test reads from its own, hence the lock.
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Note(grpc::ServerContext* ctx) {
    Values v;
    // Keys are walked in this fixed order, so authorization values always precede x-caller ones in
    // the result.
    for (const char* key : {"authorization", "x-caller"}) {
      auto [first, end] = ctx->client_metadata().equal_range(key);
      for (auto it = first; it != end; ++it)
        v.push_back(key + (": " + std::string(it->second.data(), it->second.size())));
    }
    std::lock_guard lock(mu_);
    // Replaced, not appended: Last reflects the most recent call only.
    last_ = std::move(v);
  }
  std::mutex mu_;
  Values last_;
};

class Server {
 public:
  explicit Server(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder builder;
    // Port 0 lets the kernel choose; gRPC writes the chosen port into port_ when the server
    // starts.
    builder.AddListeningPort("127.0.0.1:0", creds, &port_);
    // The recorder derives from both services, so each registration needs the matching base
    // pointer.
    builder.RegisterService(static_cast<tarnix::v1::EventService::Service*>(&recorder));
    builder.RegisterService(static_cast<tarnix::v1::PolicyService::Service*>(&recorder));
    server_ = builder.BuildAndStart();
  }
  // Shutdown runs in the body, before any member is destroyed, so the recorder outlives the server
  // that calls into it. Calls still running get up to 5 s.
  ~Server() { server_->Shutdown(std::chrono::system_clock::now() + 5s); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  MetadataRecorder recorder;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// One unary and one streaming call, each carrying the caller's own entry.
// The metadata the server saw for each.
std::pair<Values, Values> CallBoth(const std::shared_ptr<grpc::Channel>& channel, MetadataRecorder& seen) {
  // Last is read right after each call returns, while no other call is in flight, so each half
  // holds that call's metadata only.
  std::pair<Values, Values> out;
  {
    proto::ClientCall call(base::Context::WithTimeout(base::Context(), 10s));
    call.get()->AddMetadata("x-caller", "mine");
    tarnix::v1::EventAck ack;
    EXPECT_TRUE(tarnix::v1::EventService::NewStub(channel)->PublishEvent(call.get(), {}, &ack).ok());
    out.first = seen.Last();
  }
  {
    proto::ClientCall call(base::Context::WithTimeout(base::Context(), 10s));
    call.get()->AddMetadata("x-caller", "mine");
    auto reader = tarnix::v1::PolicyService::NewStub(channel)->StreamPolicyUpdates(call.get(), {});
    tarnix::v1::PolicyUpdate update;
    // The stream is read to its end before Finish, which gRPC requires.
    while (reader->Read(&update)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
    out.second = seen.Last();
  }
  return out;
}

config::ControlPlaneClientConfig Plain(const std::string& addr) {
  // With insecure on, the connection is plaintext whatever tls holds.
  return {.address = addr, .timeout = 10s, .insecure = true};
}

TEST(DialControlPlaneTest, DefaultsArePlaintextWithoutAuthorization) {
  Server server;
  auto channel = DialControlPlane(base::Context(), Plain(server.addr()));
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  auto [unary, stream] = CallBoth(*channel, server.recorder);
  // Without a token, the caller's own entry is all that arrives.
  EXPECT_EQ(unary, Values{"x-caller: mine"});
  EXPECT_EQ(stream, Values{"x-caller: mine"});
}

TEST(DialControlPlaneTest, TokenOnEveryCallBesideTheCallersMetadata) {
  Server server;
  auto cfg = Plain(server.addr());
  cfg.bearer_token = " tok en ";  // sent exactly as configured
  cfg.insecure = false;           // tls.enabled off: plaintext all the same
  auto channel = DialControlPlane(base::Context(), cfg);
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  auto [unary, stream] = CallBoth(*channel, server.recorder);
  // The prefix plus the token verbatim gives two spaces after Bearer. The address is loopback, so
  // plaintext still sends it.
  const Values want{"authorization: Bearer  tok en ", "x-caller: mine"};
  EXPECT_EQ(unary, want);
  EXPECT_EQ(stream, want);
}

TEST(DialControlPlaneTest, InsecureWinsOverTLSWithAWarning) {
  Server server;
  auto cfg = Plain(server.addr());
  // Files that would fail to load: with insecure on they are not even read.
  cfg.tls = {.enabled = true, .cert_file = "/nonexistent/cert.pem", .ca_file = "/nonexistent/ca.pem"};
  auto sink = std::make_shared<base::CapturingSink>();
  auto channel = DialControlPlane(base::Context(), cfg, base::Logger(sink));
  // Success here shows that no TLS setting was loaded.
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  auto warning = sink->Find(
      "transport: control_plane.insecure is on, so control_plane.tls.enabled is ignored and the connection is "
      "plaintext");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, base::LogLevel::kWarn);
}

TEST(DialControlPlaneTest, TokenNeverCrossesTheNetworkInClear) {
  // Plaintext to a host that is not loopback: the token is left off (the
  // dial itself fails here, as nothing answers at that address).
  auto cfg = Plain("192.0.2.1:9090");
  cfg.bearer_token = "s3cret";
  cfg.timeout = 100ms;
  auto sink = std::make_shared<base::CapturingSink>();
  auto channel = DialControlPlane(base::Context(), cfg, base::Logger(sink));
  EXPECT_FALSE(channel.ok());
  auto warning = sink->Find(
      "transport: control_plane.bearer_token not sent: the connection is plaintext to a host that is not loopback; "
      "turn control_plane.tls on to send it");
  ASSERT_TRUE(warning.has_value());
  // The formatted warning must not carry the token itself.
  EXPECT_EQ(base::FormatLogLine(*warning).find("s3cret"), std::string::npos);

  // Loopback in plaintext and any host over TLS send it: no warning.
  sink->Clear();
  cfg.address = "[::1]:1";  // (a name would go through the resolver, which the test needs not)
  (void)DialControlPlane(base::Context(), cfg, base::Logger(sink));
  // Neither warning applies, since tls is off and the target is loopback. Nothing is logged
  // whether or not the dial succeeds.
  EXPECT_TRUE(sink->records().empty());
}

TEST(DialControlPlaneTest, FailuresAndTheirTexts) {
  // The address check comes first, so an empty config fails before any time-out or TLS step.
  EXPECT_EQ(DialControlPlane(base::Context(), {}).error().message(), "transport: control_plane.address is required");

  // Nothing listens: the dial ends at the time-out with the deadline error.
  auto port = testservers::FreePort();
  ASSERT_TRUE(port.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto cfg = Plain(addr);
  cfg.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // A refused connection is retried rather than reported, so the dial lasts the full 300 ms.
  auto refused = DialControlPlane(base::Context(), cfg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "transport: dial control-plane " + addr + ": context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A cancelled context ends a dial in progress at once.
  cfg.timeout = 60s;
  // With a 60 s time-out, only the cancel from the other thread can end this dial early.
  const base::Context ctx = base::Context::WithCancel(base::Context());
  std::thread cancel([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = DialControlPlane(ctx, cfg);
  cancel.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "transport: dial control-plane " + addr + ": context canceled");
  // The 50 ms wait slices make the end follow the cancel closely. The 20 s bound is loose but
  // still rules out the 60 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

class ClientTLSTest : public ::testing::Test {
 protected:
  std::shared_ptr<grpc::ServerCredentials> ServerCreds(bool require_client) const {
    // The requiring mode makes the server demand a client certificate and verify it against the
    // test CA; the other mode asks for none.
    grpc::SslServerCredentialsOptions options(require_client
                                                  ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                  : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_root_certs = *base::ReadFile(pki_.ca_file);
    // Key first, then certificate, in the order of the pair's fields.
    options.pem_key_cert_pairs.push_back({*base::ReadFile(pki_.server_key), *base::ReadFile(pki_.server_cert)});
    return grpc::SslServerCredentials(options);
  }
  config::ControlPlaneClientConfig TLS(const std::string& addr, config::TLSConfig tls) const {
    tls.enabled = true;
    // tls.enabled is forced on and insecure off, so every dial through this helper takes the TLS
    // branch.
    return {.address = addr, .tls = std::move(tls), .timeout = 10s, .insecure = false};
  }

  testing::PKI pki_;
};

TEST_F(ClientTLSTest, SettingsAndTheirErrors) {
  const std::string missing = pki_.File("missing.pem");
  struct Case {
    std::string name;
    config::TLSConfig tls;
    std::string error;  // empty: settings come back
  };
  const Case cases[] = {
      {"no files: system roots, no client certificate", {.enabled = true}, ""},
      {"full",
       {.enabled = true, .cert_file = pki_.client_cert, .key_file = pki_.client_key, .ca_file = pki_.ca_file},
       ""},
      {"mtls_mode is ignored", {.enabled = true, .mtls_mode = "bogus"}, ""},
      {"only cert_file",
       {.enabled = true, .cert_file = pki_.client_cert},
       "transport: both cert_file and key_file are required for client mTLS"},
      {"only key_file",
       {.enabled = true, .key_file = pki_.client_key},
       "transport: both cert_file and key_file are required for client mTLS"},
      {"missing certificate",
       {.enabled = true, .cert_file = missing, .key_file = pki_.client_key},
       "transport: load client certificate: open " + missing + ": no such file or directory"},
      {"key of another certificate",
       {.enabled = true, .cert_file = pki_.client_cert, .key_file = pki_.other_key},
       "transport: load client certificate: tls: private key does not match public key"},
      {"missing CA file",
       {.enabled = true, .ca_file = missing},
       "transport: read ca_file: open " + missing + ": no such file or directory"},
      {"CA file without a certificate",
       {.enabled = true, .ca_file = pki_.not_pem},
       "transport: parse ca_file \"" + pki_.not_pem + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ClientTLSConfig(c.tls);
    // A case with an error text must fail with exactly that text and is not checked further.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    // In these cases ca_file and the client certificate are set together or not at all, so one
    // flag predicts both fields.
    const bool with_files = !c.tls.ca_file.empty();
    EXPECT_EQ((*got)->pem_root_certs.empty(), !with_files);
    EXPECT_EQ((*got)->pem_cert_chain.empty(), !with_files);
  }
  // Disabled settings read no file, so even a missing certificate path gives success with an empty
  // optional.
  auto off = ClientTLSConfig({.enabled = false, .cert_file = missing});
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());
}

TEST_F(ClientTLSTest, DialsOverTLSAndSendsTheToken) {
  // The server insists on a client certificate, so success shows that the certificate from
  // cert_file was presented.
  Server server(ServerCreds(/*require_client=*/true));
  auto cfg = TLS(server.addr(), {.cert_file = pki_.client_cert, .key_file = pki_.client_key, .ca_file = pki_.ca_file});
  cfg.bearer_token = "tok";
  auto channel = DialControlPlane(base::Context(), cfg);
  ASSERT_TRUE(channel.ok()) << channel.error().message();
  auto [unary, stream] = CallBoth(*channel, server.recorder);
  // Over TLS the token goes out on both calls, ahead of the caller's entry.
  EXPECT_EQ(unary, (Values{"authorization: Bearer tok", "x-caller: mine"}));
  EXPECT_EQ(stream, unary);
}

TEST_F(ClientTLSTest, UnverifiedServerOrRefusedSettingsNeverConnect) {
  Server server(ServerCreds(/*require_client=*/false));
  // The system's roots do not know the test authority: the certificate
  // check fails and the dial runs into its time-out.
  auto cfg = TLS(server.addr(), {});
  cfg.timeout = 500ms;
  // The failed check is not reported as such. The channel never becomes ready, so the dial ends
  // with the deadline error.
  auto untrusted = DialControlPlane(base::Context(), cfg);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message(),
            "transport: dial control-plane " + server.addr() + ": context deadline exceeded");

  // Settings that cannot be loaded: their error, unchanged; nothing dialled.
  cfg = TLS(server.addr(), {.cert_file = pki_.client_cert});
  EXPECT_EQ(DialControlPlane(base::Context(), cfg).error().message(),
            "transport: both cert_file and key_file are required for client mTLS");
}

// Covers each prefix form and each address family, with loopback and non-loopback examples.
// "localhost.orvel.example" is not loopback, as only the whole host "localhost", in any case,
// counts.
TEST(IsLoopbackTargetTest, Table) {
  struct Case {
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", true},
      {"127.10.0.3:1", true},
      {"localhost:9090", true},
      {"LOCALHOST:9090", true},
      {"[::1]:9090", true},
      {"::1", true},
      {"dns:///localhost:9090", true},
      {"dns://8.8.8.8/127.0.0.1:1", true},
      {"ipv4:127.0.0.1:9090", true},
      {"ipv6:[::1]:9090", true},
      {"unix:/run/orvel.sock", true},
      {"unix-abstract:orvel", true},
      {"10.0.0.5:9090", false},
      {"daemon.orvel.example:9090", false},
      {"[::2]:9090", false},
      {"128.0.0.1:9090", false},
      {"localhost.orvel.example:1", false},
      {"", false},
  };
  // The target is printed on a failure to show which case broke.
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackTarget(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace orvel::transport
