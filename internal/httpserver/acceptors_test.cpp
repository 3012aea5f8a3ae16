#include "internal/httpserver/acceptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "internal/base/listen.h"

namespace orvel::httpserver::detail {
namespace {

namespace asio = boost::asio;
using boost::beast::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Two listening sockets on other ports, as two addresses of one name would
// be, taken as one; the I/O runs on threads of the fixture, as the
// server's does.
class AcceptorsTest : public ::testing::Test {
 protected:
  AcceptorsTest() : strand_(asio::make_strand(ioc_)), acceptors_(strand_) {
    std::vector<base::UniqueFd> fds;
    for (int i = 0; i < 2; ++i) {
      base::Listening on = base::ListenTCP("127.0.0.1", "0");
      EXPECT_TRUE(on.ok());
      ports_.push_back(on.port);
      for (auto& fd : on.sockets) fds.push_back(std::move(fd));
    }
    error_code ec;
    acceptors_.Assign(std::move(fds), ec);
    EXPECT_FALSE(ec) << ec.message();
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~AcceptorsTest() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // A client connected to the `i`th socket.
  tcp::socket Connect(int i) {
    tcp::socket s(client_ioc_);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(ports_[static_cast<size_t>(i)])});
    return s;
  }

  // The port of the socket that took the next connection, 0 for none
  // within `wait` (and the error it ended with).
  int AcceptNext(std::chrono::milliseconds wait = 10s, error_code* error = nullptr) {
    std::promise<std::pair<error_code, int>> done;
    asio::post(strand_, [&] {
      acceptors_.async_accept(ioc_.get_executor(), [&](error_code ec, tcp::socket s) {
        error_code ignored;
        done.set_value({ec, ec ? 0 : s.local_endpoint(ignored).port()});
      });
    });
    auto got = done.get_future();
    if (got.wait_for(wait) != std::future_status::ready) return 0;
    auto [ec, port] = got.get();
    if (error) *error = ec;
    return port;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  Acceptors::Strand strand_;
  Acceptors acceptors_;
  std::vector<int> ports_;
  std::vector<std::thread> threads_;
  asio::io_context client_ioc_;
};

TEST_F(AcceptorsTest, EachSocketIsTakenInTurnAndAWaitSeesAnyOfThem) {
  // A wait completes for a client of either socket.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::promise<error_code> ready;
    asio::post(strand_,
               [&] { acceptors_.async_wait(tcp::acceptor::wait_read, [&](error_code ec) { ready.set_value(ec); }); });
    auto waited = ready.get_future();
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "nobody is waiting yet";
    tcp::socket client = Connect(i);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(AcceptNext(), ports_[static_cast<size_t>(i)]);
  }

  // Three clients waiting on each: taken in turn, not one socket's first.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(Connect(i < 3 ? 0 : 1));
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) order.push_back(AcceptNext());
  for (size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << "taken " << i;

  // An accept that waits is ended by close.
  std::promise<error_code> ended;
  asio::post(strand_, [&] {
    acceptors_.async_accept(ioc_.get_executor(), [&](error_code ec, tcp::socket) { ended.set_value(ec); });
  });
  auto accepting = ended.get_future();
  EXPECT_EQ(accepting.wait_for(100ms), std::future_status::timeout);
  asio::post(strand_, [&] {
    error_code ec;
    acceptors_.close(ec);
  });
  ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(accepting.get(), asio::error::operation_aborted);
  error_code after;
  EXPECT_EQ(AcceptNext(10s, &after), 0);
  EXPECT_EQ(after, asio::error::operation_aborted);
}

// What waits is taken at once, from the sockets in turn, without a wait:
// null once none is left, and once closed.
TEST_F(AcceptorsTest, AcceptNowTakesWhatWaitsInTurn) {
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Connect(i < 2 ? 0 : 1));
  // Each connect has ended: all four wait in the backlogs.
  std::promise<std::vector<int>> taken;
  asio::post(strand_, [&] {
    std::vector<int> ports;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         ports.size() < 4 && std::chrono::steady_clock::now() < deadline;) {
      if (auto s = acceptors_.AcceptNow(ioc_.get_executor())) {
        error_code ignored;
        ports.push_back(s->local_endpoint(ignored).port());
      }
    }
    ports.push_back(acceptors_.AcceptNow(ioc_.get_executor()) ? -1 : 0);
    error_code ec;
    acceptors_.close(ec);
    ports.push_back(acceptors_.AcceptNow(ioc_.get_executor()) ? -1 : 0);
    taken.set_value(std::move(ports));
  });
  const std::vector<int> ports = taken.get_future().get();
  ASSERT_EQ(ports.size(), 6u);
  EXPECT_EQ(std::count(ports.begin(), ports.begin() + 4, ports_[0]), 2);
  for (size_t i = 1; i < 4; ++i) EXPECT_NE(ports[i], ports[i - 1]) << "taken " << i;
  EXPECT_EQ(ports[4], 0) << "taken with none waiting";
  EXPECT_EQ(ports[5], 0) << "taken once closed";
}

// A wait ends only for a client that is there. Two clients come at once, a
// wait under way on each socket: the accepts that take both may run before
// the second socket's wait has ended (the system said it was ready), and
// that late end must not end the next wait, which the server answers by
// making room for a newcomer.
TEST_F(AcceptorsTest, AWaitIsNotEndedByAClientAlreadyTaken) {
  int ended_for_nobody = 0;
  for (int round = 0; round < 400 && ended_for_nobody == 0; ++round) {
    std::promise<void> first;
    asio::post(strand_,
               [&] { acceptors_.async_wait(tcp::acceptor::wait_read, [&](error_code) { first.set_value(); }); });
    std::optional<tcp::socket> other;
    std::thread connecting([&] { other.emplace(Connect(1)); });
    tcp::socket client = Connect(0);
    connecting.join();
    first.get_future().wait();
    // Both taken, then a wait, each started from the last one's handler.
    std::promise<void> waiting;
    std::promise<bool> waited;
    std::function<void(int)> accept = [&](int left) {
      acceptors_.async_accept(ioc_.get_executor(), [&, left](error_code ec, tcp::socket) {
        EXPECT_FALSE(ec) << ec.message();
        if (left > 1) return accept(left - 1);
        acceptors_.async_wait(tcp::acceptor::wait_read,
                              [&](error_code wec) { waited.set_value(!wec && acceptors_.Ready()); });
        waiting.set_value();
      });
    };
    asio::post(strand_, [&] { accept(2); });
    // Time for a late end to come before the next client does (it ends the
    // wait either way once that one is there).
    waiting.get_future().wait();
    std::this_thread::sleep_for(5ms);
    tcp::socket third = Connect(round % 2);
    if (!waited.get_future().get()) ++ended_for_nobody;
    EXPECT_NE(AcceptNext(), 0);
  }
  EXPECT_EQ(ended_for_nobody, 0);
}

}  // namespace
}  // namespace orvel::httpserver::detail
