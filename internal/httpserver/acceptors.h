// The server's listening sockets taken as one acceptor: a host name may
// name several addresses (127.0.0.1 and ::1 for "localhost"), each with a
// socket of its own, and the server accepts from all of them one
// connection at a time, as from one socket. Every call and every handler
// runs on the strand given at construction.
//
//   Acceptors acceptors(strand);
//   acceptors.Assign(std::move(base::ListenTCP("localhost", "3000").sockets), ec);
//   acceptors.async_accept(asio::make_strand(ioc), [](beast::error_code ec, tcp::socket s) { ... });
//   acceptors.async_wait(tcp::acceptor::wait_read, [](beast::error_code ec) { ... });   // one is waiting
//   acceptors.close(ec);   // what is under way ends with operation_aborted
//
// At most one accept or wait is under way at once. An accept takes from the
// sockets in turn, so that a flood on one address keeps no client of
// another waiting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "internal/base/file.h"

namespace orvel::httpserver::detail {

class Acceptors {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using tcp = boost::asio::ip::tcp;
  using AcceptHandler = std::function<void(boost::beast::error_code, tcp::socket)>;
  using WaitHandler = std::function<void(boost::beast::error_code)>;

  explicit Acceptors(Strand strand) : strand_(std::move(strand)) {}
  Acceptors(const Acceptors&) = delete;
  Acceptors& operator=(const Acceptors&) = delete;

  // Takes listening sockets (non-blocking) as they are; on failure, none.
  void Assign(std::vector<base::UniqueFd> sockets, boost::beast::error_code& ec);
  bool is_open() const { return open_; }
  // The first socket's address.
  tcp::endpoint local_endpoint(boost::beast::error_code& ec) const;
  void close(boost::beast::error_code& ec);
  // Whether a connection waits on any socket now.
  bool Ready();

  // The next connection from any socket, its own operations on `executor`.
  void async_accept(const boost::asio::any_io_executor& executor, AcceptHandler handler);
  // Completes once a connection waits on any socket.
  void async_wait(tcp::acceptor::wait_type, WaitHandler handler);
  // With no accept or wait under way: the next connection from any socket
  // if one waits, at once; null when none does, or taking it failed (the
  // next async_accept meets the failure).
  std::optional<tcp::socket> AcceptNow(const boost::asio::any_io_executor& executor);

 private:
  struct Socket {
    explicit Socket(const Strand& strand) : acceptor(strand) {}
    tcp::acceptor acceptor;
    bool waiting = false;  // an async_wait under way
  };

  void TryAccept();
  // Takes the next connection from the sockets in turn, into `socket`, or
  // the failure into `ec`: false when none waits.
  bool TakeNext(const boost::asio::any_io_executor& executor, tcp::socket& socket, boost::beast::error_code& ec);
  void TryReady();
  // Waits on every socket not waited on yet.
  void WaitAll();
  void Readable(const boost::beast::error_code& ec);
  // Ends the accept or wait under way with `ec` (and the accepted socket).
  void Complete(const boost::beast::error_code& ec, std::optional<tcp::socket> socket = std::nullopt);

  Strand strand_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  bool open_ = false;
  size_t next_ = 0;  // the socket an accept tries first
  AcceptHandler on_accept_;
  boost::asio::any_io_executor accept_executor_;
  WaitHandler on_ready_;
};

}  // namespace orvel::httpserver::detail
