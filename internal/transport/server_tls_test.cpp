#include "internal/transport/server_tls.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include <boost/asio/ssl/context.hpp>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/test_util.h"
#include "internal/transport/test_util.h"
#include "pkg/proto/health.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::transport {
namespace {

class ServerTLSTest : public ::testing::Test {
 protected:
  config::TLSConfig Block(std::string mode = "") const {
    return {.enabled = true,
            .cert_file = pki_.server_cert,
            .key_file = pki_.server_key,
            .ca_file = pki_.ca_file,
            .mtls_mode = std::move(mode)};
  }
  // An HTTPS server of one place, its certificate from Block(), answering
  // "done " and the path; it waits for up to `max_waiting` connections more.
  httpserver::testing::TestServer OnePlaceServer(base::Duration slow_request, int max_waiting = 0) const {
    auto tls = ServerTLSConfig(Block());
    if (!tls.ok() || !*tls) throw std::runtime_error("no TLS settings");
    auto ctx = NewServerSSLContext(**tls);
    if (!ctx.ok()) throw std::runtime_error(ctx.error().message());
    httpserver::Options opts;
    opts.tls = *ctx;
    opts.max_connections = 1;
    opts.max_waiting = max_waiting;
    opts.slow_request = slow_request;
    return httpserver::testing::TestServer(
        [](httpserver::Request& req, httpserver::Response& res) { res.body = "done " + req.path; }, opts);
  }
  testing::PKI pki_;
};

TEST_F(ServerTLSTest, BlocksAndTheirErrors) {
  const std::string missing = pki_.File("missing.pem");
  struct Case {
    std::string name;
    config::TLSConfig block;
    std::string error;  // empty: settings come back
    ClientAuth auth = ClientAuth::kNone;
  };
  auto block = [&](auto change) {
    config::TLSConfig b = Block();
    change(b);
    return b;
  };
  const Case cases[] = {
      {"enabled", Block(), ""},
      {"optional", Block("optional"), "", ClientAuth::kOptional},
      {"required in capitals", Block("Required"), "", ClientAuth::kRequired},
      {"unknown mode", Block("sometimes"),
       "transport: unknown mtls_mode \"sometimes\" (want \"optional\" or \"required\")"},
      {"no key path", block([](auto& b) { b.key_file.clear(); }),
       "transport: cert_file and key_file are required when TLS is enabled"},
      {"unreadable certificate", block([&](auto& b) { b.cert_file = missing; }),
       "transport: load server certificate: open " + missing + ": no such file or directory"},
      {"certificate file without PEM", block([&](auto& b) { b.cert_file = pki_.not_pem; }),
       "transport: load server certificate: tls: failed to find any PEM data in certificate input"},
      {"key of another certificate", block([&](auto& b) { b.key_file = pki_.other_key; }),
       "transport: load server certificate: tls: private key does not match public key"},
      {"unreadable CA file", block([&](auto& b) { b.ca_file = missing; }),
       "transport: read ca_file: open " + missing + ": no such file or directory"},
      {"CA file without a certificate", block([&](auto& b) { b.ca_file = pki_.not_pem; }),
       "transport: parse ca_file \"" + pki_.not_pem + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ServerTLSConfig(c.block);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->client_auth, c.auth);
    EXPECT_NE((*got)->cert_chain_pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE((*got)->client_ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  }

  // A disabled block yields nothing, whatever its files say.
  config::TLSConfig off{.enabled = false, .cert_file = missing, .mtls_mode = "nonsense"};
  auto none = ServerTLSConfig(off);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// An HTTPS server with the block's settings, answering "secret".
class HTTPSServer {
 public:
  explicit HTTPSServer(const config::TLSConfig& block) {
    auto tls = ServerTLSConfig(block);
    EXPECT_TRUE(tls.ok() && *tls);
    auto ctx = NewServerSSLContext(**tls);
    EXPECT_TRUE(ctx.ok());
    httpserver::Options opts;
    opts.tls = *ctx;
    server_.emplace(
        [](httpserver::Request& req, httpserver::Response& res) { res.body = req.tls ? "secret" : "plain"; }, opts);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/"; }
  std::string plain_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

 private:
  std::optional<httpserver::testing::TestServer> server_;
};

TEST_F(ServerTLSTest, HTTPSListenerWithEachClientCertificateMode) {
  const httpclient::TLSOptions no_cert{.ca_file = pki_.ca_file};
  const httpclient::TLSOptions with_cert{
      .ca_file = pki_.ca_file, .cert_file = pki_.client_cert, .key_file = pki_.client_key};
  const httpclient::TLSOptions stranger{
      .ca_file = pki_.ca_file, .cert_file = pki_.stranger_cert, .key_file = pki_.stranger_key};
  struct Case {
    std::string mode;
    httpclient::TLSOptions client;
    bool served;
  };
  const Case cases[] = {
      {"", no_cert, true},           {"optional", no_cert, true},  {"optional", with_cert, true},
      {"optional", stranger, false}, {"required", no_cert, false}, {"required", with_cert, true},
      {"required", stranger, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.client.cert_file);
    HTTPSServer srv(Block(c.mode));
    auto res = httpclient::Client({.tls = c.client}).Get(srv.url());
    if (c.served) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->body, "secret");
    } else {
      EXPECT_FALSE(res.ok() && res->status == 200);
    }
  }

  // A plaintext client gets no answer from a TLS listener, and a client
  // that does not trust the server's authority refuses it.
  HTTPSServer srv(Block());
  auto plain = httpclient::Client().Get(srv.plain_url());
  EXPECT_FALSE(plain.ok() && plain->status == 200);
  EXPECT_FALSE(httpclient::Client({.tls = {.ca_file = pki_.stranger_cert}}).Get(srv.url()).ok());
}

// A TLS client over a raw connection that seals a request into records and
// leaves the sending to the test, so that a record can reach the server in
// parts. It checks no certificate.
class SplitTLSClient {
 public:
  explicit SplitTLSClient(int port) : conn_(port) {
    SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_.get());
  }

  // False when the connection ends or `wait` passes between two reads.
  bool Handshake(std::chrono::milliseconds wait) {
    while (true) {
      const int r = SSL_do_handshake(ssl_.get());
      if (!conn_.Send(Sealed())) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ || !Pull(wait)) return false;
    }
  }
  // The records that carry `data`, not sent.
  std::string Seal(std::string_view data) {
    SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    return Sealed();
  }
  bool Send(std::string_view bytes) { return conn_.Send(bytes); }
  // Reads until `want` has come: false when the connection ends or `wait`
  // passes between two reads first.
  bool ReadUntil(std::string_view want, std::chrono::milliseconds wait) {
    std::string got;
    while (got.find(want) == std::string::npos) {
      char buf[4096];
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !Pull(wait)) {
        return false;
      }
    }
    return true;
  }

 private:
  std::string Sealed() {
    std::string out;
    char buf[4096];
    for (int n; (n = BIO_read(SSL_get_wbio(ssl_.get()), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  bool Pull(std::chrono::milliseconds wait) {
    pollfd p{conn_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(conn_.fd(), buf, sizeof buf, 0);
    return n > 0 && BIO_write(SSL_get_rbio(ssl_.get()), buf, static_cast<int>(n)) == n;
  }

  httpserver::testing::RawConn conn_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()), &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{SSL_new(ctx_.get()), &SSL_free};
};

// At the connection cap, a kept-alive connection picked to make room whose
// next request has begun to come (part of its first record read by the
// server, not yet anything it can decrypt) stays, and is answered when the
// rest comes; one whose request stops there counts as a request arriving,
// and makes room once it has been arriving for the slow-request time.
TEST_F(ServerTLSTest, AtTheCapARequestWhoseRecordHasBegunIsNotCut) {
  using namespace std::chrono_literals;
  auto srv = OnePlaceServer(1s);
  const auto request = [](std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  };

  for (const bool rest_comes : {true, false}) {
    SCOPED_TRACE(rest_comes ? "the rest of the record comes" : "the rest never comes");
    SplitTLSClient kept(srv.port());
    ASSERT_TRUE(kept.Handshake(10s));
    ASSERT_TRUE(kept.Send(kept.Seal(request("/first"))));
    ASSERT_TRUE(kept.ReadUntil("done /first", 10s));
    for (int i = 0; i < 6000 && srv.server().IdleConnections() != 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(srv.server().IdleConnections(), 1);
    // The record's header and a few bytes of its body; then a new client
    // arrives at the cap, and the kept-alive connection is picked.
    const std::string record = kept.Seal(request("/second"));
    ASSERT_TRUE(kept.Send(record.substr(0, 10)));
    std::this_thread::sleep_for(200ms);
    SplitTLSClient fresh(srv.port());
    std::this_thread::sleep_for(200ms);
    if (rest_comes) {
      ASSERT_TRUE(kept.Send(record.substr(10)));
      EXPECT_TRUE(kept.ReadUntil("done /second", 10s)) << "closed without an answer";
    }
    // The new client is let in: after the kept-alive connection's answer,
    // or once its request has been arriving for the slow-request time.
    ASSERT_TRUE(fresh.Handshake(10s));
    ASSERT_TRUE(fresh.Send(fresh.Seal(request("/fresh"))));
    EXPECT_TRUE(fresh.ReadUntil("done /fresh", 10s));
  }
}

// At the connection cap, a connection that has sent no byte of its
// handshake makes room for a new client once it has been open for an eighth
// of the slow-request time.
TEST_F(ServerTLSTest, AtTheCapAConnectionSilentBeforeItsHandshakeMakesRoom) {
  using namespace std::chrono_literals;
  const auto slow_request = 2s;
  auto srv = OnePlaceServer(slow_request);
  const auto before = std::chrono::steady_clock::now();
  httpserver::testing::RawConn silent(srv.port());
  for (int i = 0; i < 6000 && srv.server().OpenConnections() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.server().OpenConnections(), 1);

  SplitTLSClient fresh(srv.port());
  ASSERT_TRUE(fresh.Handshake(10s));
  ASSERT_TRUE(fresh.Send(fresh.Seal("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n")));
  EXPECT_TRUE(fresh.ReadUntil("done /fresh", 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - before, slow_request / 8) << "closed before it fell behind";
  bool closed = false;
  EXPECT_EQ(silent.ReadAll(10s, &closed), "");
  EXPECT_TRUE(closed);
}

// Beyond the connection cap, a client waits for a place over TLS too: its
// handshake's first bytes are left to the handshake, and once a connection
// that has sent nothing has been open for an eighth of the slow-request
// time it makes room, and the client is answered; one waiting that sends
// nothing holds no place meanwhile.
TEST_F(ServerTLSTest, BeyondTheCapAClientWaitsForAPlaceAndIsAnswered) {
  using namespace std::chrono_literals;
  auto srv = OnePlaceServer(2s, 4);
  httpserver::testing::RawConn in_place(srv.port());
  for (int i = 0; i < 6000 && srv.server().OpenConnections() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.server().OpenConnections(), 1);
  httpserver::testing::RawConn waiting(srv.port());
  for (int i = 0; i < 6000 && srv.server().WaitingConnections() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.server().WaitingConnections(), 1);

  SplitTLSClient fresh(srv.port());
  ASSERT_TRUE(fresh.Handshake(20s));
  ASSERT_TRUE(fresh.Send(fresh.Seal("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n")));
  EXPECT_TRUE(fresh.ReadUntil("done /fresh", 20s));
  bool closed = false;
  EXPECT_EQ(in_place.ReadAll(20s, &closed), "");
  EXPECT_TRUE(closed) << "the silent connection in the place was not closed";
  EXPECT_EQ(srv.server().WaitingConnections(), 1) << "the silent one waiting was let in or closed";
}

TEST_F(ServerTLSTest, GRPCListenerRequiringClientCertificates) {
  auto tls = ServerTLSConfig(Block("required"));
  ASSERT_TRUE(tls.ok() && *tls);
  proto::EnableHealthService();
  grpc::ServerBuilder builder;
  tarnix::v1::EventService::Service events;  // every method unimplemented; the health service answers
  builder.RegisterService(&events);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", GRPCServerCredentials(**tls), &port);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto check = [&](bool with_cert) {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = read(pki_.ca_file);
    if (with_cert) {
      opts.pem_cert_chain = read(pki_.client_cert);
      opts.pem_private_key = read(pki_.client_key);
    }
    auto channel = grpc::CreateChannel(addr, grpc::SslCredentials(opts));
    auto stub = grpc::health::v1::Health::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse res;
    return stub->Check(&ctx, req, &res);
  };
  EXPECT_TRUE(check(true).ok()) << check(true).error_message();
  EXPECT_FALSE(check(false).ok());
  server->Shutdown();
}

}  // namespace
}  // namespace orvel::transport
