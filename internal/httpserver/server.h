// The HTTP/1.1 server of the system, on Boost.Beast: a fixed pool of I/O
// threads serving keep-alive connections, plain or over TLS.
//
//   httpserver::Options opts;                     // 10 s to read a request's headers
//   httpserver::Server server(handler, opts);
//   if (auto st = server.Listen("127.0.0.1:0"); !st.ok()) return st;   // port 0: any free port
//   server.Start();                               // returns at once
//   std::string addr = server.Addr();             // "127.0.0.1:43123"
//   ...
//   base::Status st = server.Shutdown(std::chrono::seconds(10));
//
// What it guards against: a client slower than `read_header_timeout` to
// send its headers (and `read_timeout` for the whole request) is
// disconnected; a body beyond `max_body_bytes` is answered 413 with
// {"error":"request body too large"}; headers beyond `max_header_bytes`
// 431; a malformed request 400; a Transfer-Encoding other than "chunked"
// alone 400 (501 for chunked over another coding), and the connection
// closes. A response not taken within `write_timeout`, and a kept-alive
// connection quiet for `idle_timeout`, are closed. The server never holds
// more than `max_connections` connections. At the limit, a new client is
// admitted by closing the connection kept alive longest after an answer
// with no byte of its next request received; when there is none, the
// request that has been arriving longest, once past `slow_request` (a
// connection's first request counts from the connection's start, so one
// that has sent nothing yet is such a request); when neither is there, the
// client waits in the listen backlog until a connection closes, goes idle
// or grows that slow. A new connection is never taken for an idle one: its
// request may be on its way. A request that arrives whole within
// `slow_request`, and one being handled or answered, is never cut. An
// exception leaving a handler becomes a 500 and the connection closes; the
// server keeps serving.
//
// A handler's deferred work runs on one of `workers` threads, not on the
// I/O threads, so that a heavy answer holds up no other connection.
//
// Shutdown stops accepting, closes idle connections at once, lets running
// requests finish, deferred work included (their connections then close),
// and closes whatever is left when the deadline passes; it then joins the
// I/O threads and the workers (work under way runs to its end). The
// destructor does the same with no grace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/httpserver/response.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace orvel::httpserver {

namespace detail {
struct ServerImpl;
}  // namespace detail

struct Options {
  // From a connection's first byte (or the TLS handshake's start) to the
  // end of a request's headers; the read time-out, when shorter, bounds the
  // headers too.
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // From a request's first byte to the end of its body; 0: no bound beyond
  // the header time-out's.
  base::Duration read_timeout = std::chrono::seconds(60);
  // At `max_connections` with no connection kept alive waiting for a
  // request, a request still arriving this long after its first byte (a
  // connection's first request: after the connection's start) may be closed
  // to admit a new client (the one arriving longest first); 0: never.
  base::Duration slow_request = std::chrono::seconds(2);
  // For writing one response; 0: no bound.
  base::Duration write_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 1 << 20;
  int max_connections = 512;
  int io_threads = 4;
  // Threads that run handlers' deferred work (Response::deferred), one
  // piece at a time each, in the order the handlers left it.
  int workers = 2;
  // TLS settings of the listener (see internal/transport); null: plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  base::Logger logger;
};

class Server {
 public:
  Server(Handler handler, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr` ("host:port"; port 0 takes a free one) and listens.
  // Fails with "listen <addr>: <cause>".
  base::Status Listen(std::string_view addr);
  // The bound address, "127.0.0.1:43123"; empty before Listen.
  std::string Addr() const;
  // Starts the I/O threads and accepting; returns at once.
  base::Status Start();
  // Graceful stop within `grace`; fails with "http: shutdown deadline
  // exceeded" when connections had to be cut. Safe to call more than once.
  base::Status Shutdown(base::Duration grace);

  // Connections open now (for tests and figures).
  int OpenConnections() const;
  // Connections waiting for a request now: not yet sent one, or kept alive
  // after an answer (for tests and figures).
  int IdleConnections() const;

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace orvel::httpserver
