#include "internal/httpserver/serve_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace orvel::httpserver
