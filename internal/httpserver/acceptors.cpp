#include "internal/httpserver/acceptors.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

namespace orvel::httpserver::detail {

namespace asio = boost::asio;
using boost::beast::error_code;

// Connections that end before they are taken (aborted by their client) are
// passed over at once, up to this many in one try; then the sockets are
// waited on again.
constexpr int kPassOver = 64;

void Acceptors::Assign(std::vector<base::UniqueFd> sockets, error_code& ec) {
  std::vector<std::unique_ptr<Socket>> taken;
  for (base::UniqueFd& fd : sockets) {
    sockaddr_storage sa{};
    socklen_t size = sizeof sa;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
      ec = error_code(errno, boost::system::system_category());
      return;
    }
    auto socket = std::make_unique<Socket>(strand_);
    socket->acceptor.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return;
    (void)fd.release();
    // Accepting never blocks the strand: a connection gone from the
    // backlog meanwhile is "would block", not a wait.
    socket->acceptor.non_blocking(true, ec);
    if (ec) return;
    taken.push_back(std::move(socket));
  }
  sockets_ = std::move(taken);
  open_ = !sockets_.empty();
}

Acceptors::tcp::endpoint Acceptors::local_endpoint(error_code& ec) const {
  if (sockets_.empty()) {
    ec = asio::error::bad_descriptor;
    return {};
  }
  return sockets_.front()->acceptor.local_endpoint(ec);
}

void Acceptors::close(error_code& ec) {
  open_ = false;
  for (auto& s : sockets_) s->acceptor.close(ec);
}

void Acceptors::async_accept(const asio::any_io_executor& executor, AcceptHandler handler) {
  on_accept_ = std::move(handler);
  accept_executor_ = executor;
  TryAccept();
}

void Acceptors::async_wait(tcp::acceptor::wait_type, WaitHandler handler) {
  on_ready_ = std::move(handler);
  TryReady();
}

void Acceptors::TryAccept() {
  if (!open_) return Complete(asio::error::operation_aborted);
  tcp::socket socket(accept_executor_);
  error_code ec;
  if (TakeNext(accept_executor_, socket, ec)) return Complete(ec, std::move(socket));
  WaitAll();
}

std::optional<Acceptors::tcp::socket> Acceptors::AcceptNow(const asio::any_io_executor& executor) {
  if (!open_) return std::nullopt;
  tcp::socket socket(executor);
  error_code ec;
  if (!TakeNext(executor, socket, ec) || ec) return std::nullopt;
  return socket;
}

bool Acceptors::TakeNext(const asio::any_io_executor& executor, tcp::socket& socket, error_code& ec) {
  int passed_over = 0;
  for (size_t tried = 0; tried < sockets_.size();) {
    const size_t at = (next_ + tried) % sockets_.size();
    ec = {};
    socket = sockets_[at]->acceptor.accept(executor, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ++tried;
      continue;
    }
    if ((ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec.value() == EPROTO) &&
        ++passed_over < kPassOver) {
      continue;
    }
    if (ec == asio::error::connection_aborted || ec.value() == EPROTO) break;
    // The next accept starts at the socket after this one.
    next_ = (at + 1) % sockets_.size();
    return true;
  }
  ec = {};
  return false;
}

bool Acceptors::Ready() {
  std::vector<pollfd> fds;
  for (auto& s : sockets_) fds.push_back({s->acceptor.native_handle(), POLLIN, 0});
  return ::poll(fds.data(), fds.size(), 0) > 0;
}

void Acceptors::TryReady() {
  if (!open_) return Complete(asio::error::operation_aborted);
  if (Ready()) return Complete({});
  WaitAll();
}

void Acceptors::WaitAll() {
  for (auto& s : sockets_) {
    if (s->waiting) continue;
    s->waiting = true;
    s->acceptor.async_wait(tcp::acceptor::wait_read, [this, socket = s.get()](error_code ec) {
      socket->waiting = false;
      Readable(ec);
    });
  }
}

void Acceptors::Readable(const error_code& ec) {
  if (ec == asio::error::operation_aborted && open_) return;
  if (ec || !open_) return Complete(ec ? ec : error_code(asio::error::operation_aborted));
  if (on_accept_) return TryAccept();
  // The client this socket's wait saw may have been taken since by an
  // accept that tried every socket: a wait ends only for one still there.
  if (on_ready_) TryReady();
}

void Acceptors::Complete(const error_code& ec, std::optional<tcp::socket> socket) {
  // Run from the strand's queue, as an asynchronous operation's handler
  // is: the next operation the handler starts never nests in this one.
  if (on_accept_) {
    if (!socket) socket.emplace(accept_executor_);
    asio::post(strand_, [handler = std::exchange(on_accept_, nullptr), ec, socket = std::move(*socket)]() mutable {
      handler(ec, std::move(socket));
    });
  } else if (on_ready_) {
    asio::post(strand_, [handler = std::exchange(on_ready_, nullptr), ec] { handler(ec); });
  }
}

}  // namespace orvel::httpserver::detail
