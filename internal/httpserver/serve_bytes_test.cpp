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

// A listener whose backlog is full, so that the kernel makes a new
// connection only once room is made (its handshake is retried after about a
// second) and connect() waits meanwhile; and a client that asks ServeBytes
// on a thread of its own while SIGUSR1 keeps interrupting its calls (no
// SA_RESTART: an interrupted connect() fails with EINTR).
class FullBacklog {
 public:
  FullBacklog() {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;
    installed_ = ::sigaction(SIGUSR1, &quiet, &before_) == 0;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ready_ = installed_ && filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~FullBacklog() {
    Join();
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
    if (installed_) ::sigaction(SIGUSR1, &before_, nullptr);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  bool ready() const { return ready_; }
  int listener() const { return listener_; }
  const std::string& addr() const { return addr_; }

  void Serve(std::string bytes, base::Duration deadline) {
    client_ = std::thread([this, bytes = std::move(bytes), deadline] {
      answer_ = detail::ServeBytes(addr_, bytes, deadline);
      done_.store(true);
    });
    signaller_ = std::thread([this, target = client_.native_handle()] {
      while (!done_.load()) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // The answer, once the client is done.
  const base::Result<std::string>& Answer() {
    Join();
    return answer_;
  }

 private:
  void Join() {
    if (signaller_.joinable()) signaller_.join();
    if (client_.joinable()) client_.join();
  }

  struct sigaction before_ {};
  bool installed_ = false, ready_ = false;
  int listener_ = -1, filler_ = -1;
  std::string addr_;
  std::atomic<bool> done_{false};
  base::Result<std::string> answer_ = base::Error::New("not run");
  std::thread client_, signaller_;
};

// Signals that interrupt the client's calls, connect() among them, are no
// failure.
TEST(ServeBytesTest, ASignalDuringConnectIsNoFailure) {
  FullBacklog backlog;
  ASSERT_TRUE(backlog.ready());
  backlog.Serve("ping", std::chrono::seconds(30));
  // Room is made after a while; the client's connection is then answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int listener = backlog.listener();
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
  const auto& answer = backlog.Answer();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, "pong");
}

// The wait for a connection that a signal interrupted ends at the
// deadline: here the backlog stays full, so it would otherwise last as long
// as the kernel retries the handshake (minutes).
TEST(ServeBytesTest, AConnectionInterruptedBySignalsIsWaitedForUntilTheDeadline) {
  FullBacklog backlog;
  ASSERT_TRUE(backlog.ready());
  backlog.Serve("ping", std::chrono::milliseconds(300));
  const auto& answer = backlog.Answer();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "serve bytes to " + backlog.addr() + ": still connecting after 300ms");
}

}  // namespace
}  // namespace orvel::httpserver
