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
// connection quiet for `idle_timeout`, are closed. An exception leaving a
// handler becomes a 500 and the connection closes; the server keeps
// serving.
//
// The server never serves more than `max_connections` connections at once
// (its places). Beyond them it accepts up to `max_waiting` more, which wait
// for a place without one: what each sends meanwhile is read into a buffer
// of 8 KiB and no more, and its time-outs are a request's (a whole head by
// `read_header_timeout` from its start, the rest by `read_timeout` from its
// first byte). A place that frees goes to the waiting connection nearest a
// request, not the one that came first: one that has sent a whole request
// (or 8 KiB of one) within an eighth of `slow_request` from its first byte,
// and nothing of a next request behind it, then one that took longer or
// sent more (requests pipelined behind it, whose answers it may never
// read), each in the order they became whole; then the
// one that has sent most of a request; then the one that has waited longest
// having sent nothing. With every seat of the waiting room taken (or
// without one), a new client waits in the listen backlog: a waiting
// connection that has sent no whole request and has waited for an eighth of
// `slow_request` is closed for it (nothing sent first, the oldest first,
// then the least sent), or else room is made in the places for it as below.
// For a waiting connection that has sent part of a request, room is made
// by 1 and 2 below only; for one that has sent nothing, none. For one that
// has sent a whole request, or for a client in the backlog, room is made
// by closing one connection, the first of these there is:
//  1. a connection whose last answer is sent and that is closing anyway;
//     then one kept alive after an answer that has waited for its next
//     request for over `idle_grace` with no byte of it received (the one
//     waiting longest first);
//  2. a request or an answer that is stuck: under way for `slow_request`
//     or longer with fewer bytes than `min_rate` a second over the last
//     `slow_request` (a request's bytes received; an answer's bytes taken
//     by the client: what waits in the socket, unsent or unacknowledged,
//     is not taken; its system takes them only as its program frees room
//     in its receive buffer, in steps of an MSS or more, 64 KB and up on
//     the loopback, so that an answer read steadily slower than about a
//     step every `slow_request` looks stuck between steps); or a
//     connection that has sent nothing at all (over TLS, no byte of its
//     handshake) for an eighth of `slow_request`, its first request being
//     under way from the connection's start. The one under way longest
//     first: so a flood of connections that never speak drains fast, the
//     oldest first, and a newcomer behind it in the backlog is let in once
//     those ahead of it have had their eighth;
//  3. once room has been wanted for `idle_grace` with none of 1 or 2 there:
//     a request or an answer behind the pace, under way for an eighth of
//     `slow_request` or longer with fewer bytes than `min_rate` a second
//     since it began (the one under way longest first); then, for a waiting
//     connection with a whole request, a request being read for an eighth
//     of `slow_request` or longer, whatever its pace, the one furthest from
//     whole (the least sent of what its head declared, a head not yet whole
//     counting as nothing, then the slowest since it began);
//  4. a connection kept alive that went idle less than `idle_grace` ago (its
//     client may be sending its next request just now), the one idle
//     longest, or else the next one to go idle, closed as it does, or to
//     answer, closed after that answer, which says so (its client may
//     begin each next request before the answer ahead, and never leave it
//     idle): at once when no request is being read and no answer written
//     anywhere;
//     otherwise once room has been wanted for `idle_grace` with none of 1
//     to 3 there.
// Room made past such a bound (by 3 or 4) lets each client waiting behind
// in the same way at once, until one is let in for whom 1 or 2 (or 3, for
// the bound of 4) made room, or none waits. So a newcomer that sends a
// whole request is let in within about `idle_grace`, whatever the others
// do and however many wait, but for connections that all are answering or
// being handled: those make room only as they end or at their time-outs
// (without a waiting room, also those that keep the pace). A request or an
// answer that keeps the pace, however long it takes, is cut only for a
// waiting whole request; one being handled never.
// A new connection is never taken for an idle one. A connection picked to
// close whose next request (or first, for one that has sent nothing) has
// begun to arrive (bytes in the socket, or over TLS a record begun, or
// read since it was picked), or one picked behind the pace whose request
// has come whole and waits its turn to be parsed, stays and is answered;
// but for a request sent behind one whose answer says the
// connection closes (by 4), which is not read: HTTP has its client send it
// again on a new connection.
//
// When accepting fails for want of descriptors (the process's limit of open
// files, or the system's), the connection stays in the backlog: the server
// makes room by the same rule when it can, and tries again once a
// connection has closed or after a short pause (longer while it goes on, at
// most a second; Shutdown ends it). The log says so ("http: accepts refused
// for want of descriptors", with the count) when accepting works again, at
// most once a minute: a count held back by that minute is written at the
// first accept after it (or at Shutdown).
//
// A handler's deferred work runs on one of `workers` threads, not on the
// I/O threads, so that a heavy answer holds up no other connection; work
// that waits (Response::deferred_waits: a write beside another program's
// lock) on one of `wait_workers` threads, in the order it came.
//
// Shutdown stops accepting, closes idle connections and those waiting for
// a place at once, and a request still coming after half a second (or the
// deadline, when sooner), or an answer its client is not taking (nothing
// of it taken over the last half second, or less than `min_rate` by the
// pace's rule above; looked at then and each quarter of a second after),
// lets requests read whole finish, deferred work included (their
// connections then close), and closes whatever is left when the deadline
// passes; it then joins the I/O threads and both sets of workers (work
// under way runs to its end). The destructor does the same with no grace.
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
  // At `max_connections`: the window over which a request's or an
  // answer's pace is judged (an eighth of it: how long a silent connection,
  // or one behind the pace, waits before it is) (see above); 0: never.
  base::Duration slow_request = std::chrono::seconds(2);
  // The least pace, in bytes a second, that keeps a request or an answer
  // from being closed to admit a new client (see above); 0: none is closed
  // for its pace.
  size_t min_rate = 1024;
  // A connection kept alive after an answer for less than this is the last
  // to make room at `max_connections`, and room wanted this long without
  // another lets it, or one behind the pace, go (see above).
  base::Duration idle_grace = std::chrono::seconds(1);
  // For writing one response; 0: no bound.
  base::Duration write_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  base::Duration idle_timeout = std::chrono::seconds(120);
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 1 << 20;
  int max_connections = 512;
  // Connections accepted beyond `max_connections` to wait for a place
  // (see above); 0: none, a new client waits in the listen backlog.
  int max_waiting = 0;
  int io_threads = 4;
  // Threads that run handlers' deferred work (Response::deferred), one
  // piece at a time each, in the order the handlers left it.
  int workers = 2;
  // Threads that run deferred work that waits (Response::deferred_waits),
  // one piece at a time each, in the order the handlers left it. Each piece
  // bounds its waits from its request's arrival, so that one queued behind
  // others that wait ends by its own bound too, however many there are.
  int wait_workers = 4;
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

  // Binds every address `addr` ("host:port"; port 0 takes a free one)
  // names, as base::ListenTCP does (127.0.0.1 and ::1 for "localhost"
  // where /etc/hosts names both), and listens on all of them. Fails with
  // "listen <addr>: <cause>".
  base::Status Listen(std::string_view addr);
  // The bound address (the first, IPv4 before IPv6), "127.0.0.1:43123";
  // empty before Listen.
  std::string Addr() const;
  // Starts the I/O threads and accepting; returns at once.
  base::Status Start();
  // Graceful stop within `grace`; fails with "http: shutdown deadline
  // exceeded" when connections had to be cut. Safe to call more than once.
  base::Status Shutdown(base::Duration grace);

  // Connections open now (for tests and figures).
  int OpenConnections() const;
  // Connections accepted beyond the limit, waiting for a place now (for
  // tests and figures).
  int WaitingConnections() const;
  // Connections waiting for a request now: not yet sent one, or kept alive
  // after an answer (for tests and figures).
  int IdleConnections() const;

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

}  // namespace orvel::httpserver
