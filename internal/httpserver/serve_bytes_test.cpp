#include "internal/httpserver/serve_bytes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/httpserver/test_util.h"

namespace orvel::httpserver {
namespace {

TEST(ServeBytesTest, PipelinedRequestsAreAnsweredInOrderUntilTheServerCloses) {
  testing::TestServer server([](Request& req, Response& res) { res.body = req.path; });
  const std::string two = "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n";
  auto answer = detail::ServeBytes(server.addr(), two, std::chrono::seconds(30));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  const size_t one = answer->find("\r\n\r\n/one");
  const size_t second = answer->find("\r\n\r\n/two");
  EXPECT_NE(one, std::string::npos) << *answer;
  EXPECT_NE(second, std::string::npos) << *answer;
  EXPECT_LT(one, second);

  // Nothing sent: the server sees the end at once and writes nothing.
  auto none = detail::ServeBytes(server.addr(), "", std::chrono::seconds(30));
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, "");
}

TEST(ServeBytesTest, FailsWhenTheConnectionCannotBeMadeOrStaysOpen) {
  // A listener that never accepts: the connection is made by the kernel but
  // never closed by anyone.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto open = detail::ServeBytes(addr, "GET / HTTP/1.1\r\n\r\n", std::chrono::milliseconds(200));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), "serve bytes to " + addr + ": the connection is still open after 200ms");
  ::close(fd);

  auto refused = detail::ServeBytes(addr, "", std::chrono::seconds(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "serve bytes to " + addr + ": connection refused");
  EXPECT_FALSE(detail::ServeBytes("no-port", "", std::chrono::seconds(5)).ok());
}

// Signals that interrupt the client's calls, connect() among them, are no
// failure. The listener's backlog is full, so the kernel makes the
// connection only once room is made (its handshake is retried after about a
// second), and connect() waits meanwhile; a signal then ends it with EINTR.
TEST(ServeBytesTest, ASignalDuringConnectIsNoFailure) {
  struct sigaction quiet {};
  struct sigaction before {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Fills the backlog.
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  std::atomic<bool> done{false};
  base::Result<std::string> answer = base::Error::New("not run");
  std::thread client([&] {
    answer = detail::ServeBytes(addr, "ping", std::chrono::seconds(30));
    done.store(true);
  });
  std::thread signaller([&, target = client.native_handle()] {
    while (!done.load()) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Room is made after a while; the client's connection is then answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(::accept(listener, nullptr, nullptr));
  pollfd arrival{listener, POLLIN, 0};
  const int conn = ::poll(&arrival, 1, 20000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
  EXPECT_GE(conn, 0) << "the client gave up";
  std::string got;
  char buf[64];
  for (ssize_t n; conn >= 0 && (n = ::recv(conn, buf, sizeof buf, 0)) != 0;) {
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  EXPECT_EQ(got, "ping");
  if (conn >= 0) {
    EXPECT_EQ(::send(conn, "pong", 4, MSG_NOSIGNAL), 4);
    ::close(conn);
  }
  signaller.join();
  client.join();
  ::close(filler);
  ::close(listener);
  ::sigaction(SIGUSR1, &before, nullptr);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, "pong");
}

}  // namespace
}  // namespace orvel::httpserver
