// A TCP listener of our own in front of a server that does not bound what
// it holds (gRPC's: no connection limit, and a connection that never sends
// a byte keeps its descriptor until the handshake time-out). It accepts,
// holds each connection until its first bytes arrive, then hands the
// descriptor on; the server owns it from then on, and the listener keeps a
// duplicate through which it can still shut the connection down (each
// handed connection costs two descriptors).
//
//   auto listener = transport::BoundedListener::Listen("127.0.0.1:9090", {.max_connections = 1000});
//   if (!listener.ok()) return listener.error();      // "listen tcp 127.0.0.1:9090: bind: address already in use"
//   (*listener)->Start([&](int fd) { acceptor->HandleNewConnection(...fd...); });
//   ...
//   (*listener)->Stop();                                 // no more connections; the waiting ones are closed
//
// What it holds at once is at most `max_connections`: those waiting for
// their first byte and those handed on that the server has not closed yet
// (the server's shutting one down is seen at once; a handed descriptor that
// names another socket, or none, has been closed by the server, which is
// looked at once a second, and at the limit before each new connection).
// A connection that sends nothing within `first_byte_timeout` is closed.
// At the limit, a new connection is admitted when room can be made: the
// connection that has waited longest for its first byte is closed, since any
// real client speaks first at once, or, when every held connection has been
// handed on, one of those is shut down (a gRPC client reconnects by itself):
// one stuck in its handshake (handed on `handshake_grace` ago or more, and
// fewer than `handshake_bytes` received from it: not even the HTTP/2 client
// preface and a frame; the one handed on longest ago), else the one whose
// last event was longest ago, one with a call under way or that has carried
// two or more counting its last event `call_credit` later, one yet to carry
// its first call counting from its hand-off. One yet to carry its first call
// makes no room before `first_call_grace` has passed since its hand-off: when
// it would, one that has carried a single call and has none under way makes
// room instead, or else the new connection waits in the backlog until one
// can (looked for every 10 ms). The server
// tells the listener of the events of its calls, each by its peer's address: a
// call began or ended (CallBegan, CallEnded), a message was received or sent
// (Message), the end and the messages also naming the connection the call
// began on, so that those of a connection let go of count nothing for a newer
// one from the same port; a connection it told nothing of counts from its
// hand-off. Each
// event costs the same however many connections are held, and so does each
// choice. So a local program holding connections, silent, half-way through a
// handshake or each with a call that sends nothing, cannot lock a new client
// out: a new client has `first_call_grace` to begin its first call and
// `call_credit` to be answered, however fast the program opens new
// connections (it may wait in the backlog behind them: `first_call_grace`
// for each `max_connections` of them that send no call), and a client
// whose kept connection carries a call every `call_credit` keeps it, however
// fast newcomers take the other places. When no descriptor is left to accept
// with, a waiting connection is closed to free one, or accepting pauses for a
// moment.
// Connections closed to make room are logged at most once a minute, with their
// counts:
//   WARN <name>: connections closed at the connection limit cut=4000 shut=3 no_descriptor=0 limit=1000
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace orvel::transport {

struct ListenerOptions {
  // Connections held at once, waiting for their first byte or handed on.
  size_t max_connections = 1024;
  // A connection that has sent nothing for this long is closed.
  base::Duration first_byte_timeout = std::chrono::seconds(10);
  // A handed connection that has received fewer bytes than this once it was
  // handed on this long ago is stuck in its handshake, and the first to
  // make room: 24 bytes of HTTP/2 client preface and a 9-byte frame header,
  // which a real client sends in its first write.
  base::Duration handshake_grace = std::chrono::milliseconds(50);
  uint64_t handshake_bytes = 33;
  // A handed connection with a call under way, or that has carried two or
  // more, counts its last event this much later when room is made.
  base::Duration call_credit = std::chrono::seconds(1);
  // A handed connection yet to carry its first call makes no room for this
  // long after its hand-off: a real client begins its first call at once.
  base::Duration first_call_grace = std::chrono::milliseconds(250);
  base::Logger logger;
  // The component named in log lines.
  std::string name = "listener";
};

// What a listener has done so far (for tests and figures).
struct ListenerCounts {
  uint64_t accepted = 0;
  uint64_t handed = 0;
  uint64_t timed_out = 0;      // sent nothing within first_byte_timeout
  uint64_t cut = 0;            // waiting, closed to make room
  uint64_t shut = 0;           // handed on, shut down to make room
  uint64_t no_descriptor = 0;  // accepts (or duplicates) that failed for lack of a descriptor
};

class BoundedListener {
 public:
  // Takes the connection's descriptor (non-blocking, close-on-exec); runs on
  // the listener's thread, so it must not block.
  using Handler = std::function<void(int fd)>;

  // Binds every address `addr` ("host:port", "[v6]:port"; port 0 takes a
  // free one; an empty host or "::" means every interface, IPv4 and IPv6)
  // names, as base::ListenTCP does, and listens. Errors: "listen tcp <addr>: <step>: <cause>" (step
  // "lookup", "socket", "bind" or "listen"), "listen tcp: address <addr>:
  // missing port in address".
  static base::Result<std::unique_ptr<BoundedListener>> Listen(std::string_view addr, ListenerOptions options);
  ~BoundedListener();
  BoundedListener(const BoundedListener&) = delete;
  BoundedListener& operator=(const BoundedListener&) = delete;

  // The bound port, and the first listening socket.
  int port() const;
  int listen_fd() const;

  // Starts accepting on a thread of its own. Error: "<name>: start thread:
  // <cause>".
  base::Status Start(Handler handler);
  // Stops accepting, closes the listening sockets and every connection
  // still waiting for its first byte, shuts down the connections handed on
  // that have no call under way (the server is stopping), and joins the
  // thread. The others stay the server's to end, once the answers of their
  // calls are sent (a call's end is told as the server lets go of it,
  // which may be before its answer has left: shut down then, a client that
  // reads slowly would lose it). Safe to call more than once; the
  // destructor calls it.
  void Stop();
  // After Stop: shuts down every connection handed on that is still held,
  // when the server's stop will wait no longer.
  void ShutHanded();

  // A call began, or ended, on the handed connection from `peer`, as
  // gRPC names it ("ipv4:127.0.0.1:41234", "ipv6:%5B::1%5D:41234"), or as
  // "host:port"; or a message of a call went either way there. A peer not
  // handed on is passed over. CallBegan gives the number of the connection
  // the call began on (0: none handed on), which the call's later events
  // name: they count nothing once that connection was let go of, though a
  // newer one from the same address and port is held. Safe from any
  // thread, after Stop too.
  uint64_t CallBegan(std::string_view peer);
  void CallEnded(std::string_view peer, uint64_t connection);
  void Message(std::string_view peer, uint64_t connection);

  // Connections waiting for their first byte now; connections handed on
  // that the server held at the last look.
  size_t Waiting() const;
  size_t Handed() const;
  ListenerCounts Counts() const;

 private:
  struct Impl;
  explicit BoundedListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::transport
