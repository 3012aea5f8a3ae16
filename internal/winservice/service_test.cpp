/*
 * Tests the systemd notify layer: how NOTIFY_SOCKET decides service mode, the text of each state's
 * notify message, delivery through Notifier to path and abstract datagram sockets, and Run
 * refusing to call the handler without a usable socket. The socket test binds its own receivers: a
 * NotifyListener on a path in a temporary folder, and a raw socket on an abstract name made unique
 * with the process id.
 */
#include "internal/winservice/service.h"

#include <gtest/gtest.h>

#include "internal/storage/sqlite/test_support.h"
#include "internal/winservice/notify.h"
#include "internal/winservice/test_util.h"

namespace orvel::winservice {
namespace {

TEST(ServiceTest, StartedAsAServiceWhenTheNotifySocketIsSet) {
  struct Case {
    std::optional<std::string> socket;
    bool service;
    std::string error;
  };
  // Unset and empty both mean console mode without error; an address that starts with neither '/'
  // nor '@' is an error rather than false.
  const Case cases[] = {
      {std::nullopt, false, ""},
      {"", false, ""},
      {"/run/systemd/notify", true, ""},
      {"@/org/freedesktop/systemd1/notify/123", true, ""},
      {"run/notify", false, "winservice: NOTIFY_SOCKET \"run/notify\" is not an absolute path or an abstract name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket.value_or("(unset)"));
    std::map<std::string, std::string, std::less<>> vars;
    if (c.socket) vars["NOTIFY_SOCKET"] = *c.socket;
    auto got = IsService(base::MapEnv(vars));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.service);
  }
}

TEST(ServiceTest, StatesBecomeNotifyMessages) {
  EXPECT_EQ(NotifyMessage("OrvelPellaris", {.state = State::kStartPending}), "STATUS=OrvelPellaris: start pending");
  EXPECT_EQ(NotifyMessage("OrvelPellaris", {.state = State::kRunning, .accepts = kAcceptStopOrShutdown}),
            "READY=1\nSTATUS=OrvelPellaris: running");
  EXPECT_EQ(NotifyMessage("OrvelPellaris", {.state = State::kStopPending}),
            "STOPPING=1\nSTATUS=OrvelPellaris: stop pending");
  EXPECT_EQ(NotifyMessage("OrvelPellaris", {.state = State::kStopped, .exit_code = 1}),
            "STATUS=OrvelPellaris: stopped, exit code 1\nEXIT_STATUS=1");
}

TEST(ServiceTest, NotifierReachesPathAndAbstractSockets) {
  sqlite::testing::TempDir dir;
  {
    // The listener's scope ends with this block; the later send to the same path expects no
    // receiver.
    testing::NotifyListener listener(dir.File("notify"));
    ASSERT_TRUE(listener.ok());
    auto notifier = Notifier::Open(listener.path());
    ASSERT_TRUE(notifier.ok()) << notifier.error().message();
    ASSERT_TRUE((*notifier)->Send("READY=1").ok());
    EXPECT_EQ(listener.Next(), "READY=1");
  }

  // An abstract name: the listener binds "\0name", the client is given "@name".
  const std::string name = "orvel-notify-test-" + std::to_string(::getpid());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path[0] stays zero from value-initialisation, which makes the name abstract. The length
  // counts that NUL plus the name, with no terminator, matching what FillAddress computes for "@"
  // + name.
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  auto abstract = Notifier::Open("@" + name);
  ASSERT_TRUE(abstract.ok()) << abstract.error().message();
  ASSERT_TRUE((*abstract)->Send("STOPPING=1").ok());
  char buf[64];
  // One recv takes the whole datagram, and 64 bytes holds "STOPPING=1".
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A failed recv, with n at -1, gives an empty string, so the comparison fails instead of
  // building a string from a negative length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "STOPPING=1");

  // Nobody listens any more: the send fails with the address in the message.
  auto gone = Notifier::Open(dir.File("notify"));
  // Open only creates the socket and contacts nothing, so it succeeds; only Send finds that
  // nothing listens.
  ASSERT_TRUE(gone.ok());
  auto st = (*gone)->Send("READY=1");
  ASSERT_FALSE(st.ok());
  // Only the prefix is checked: rfind from position 0 returns 0 when the message starts with it,
  // and the system text after it is not fixed here.
  EXPECT_EQ(st.error().message().rfind("winservice: notify \"" + dir.File("notify") + "\": ", 0), 0u)
      << st.error().message();

  EXPECT_EQ(Notifier::Open("notify").error().message(),
            "winservice: notify socket \"notify\" is not an absolute path or an abstract name");
  // The 201-character path is too long for sun_path.
  EXPECT_EQ(Notifier::Open("/" + std::string(200, 'x')).error().message(),
            "winservice: notify socket \"/" + std::string(200, 'x') + "\" is too long");
}

TEST(ServiceTest, RunNeedsTheManagersSocket) {
  class Never final : public Handler {
    uint32_t Execute(std::span<const std::string>, Requests&, StatusReporter&) override {
      // Both Run calls must fail before Execute: the first because the socket variable is unset,
      // the second because of Notifier::Open's address check.
      ADD_FAILURE() << "the handler must not run";
      return 0;
    }
  } handler;
  auto unset = winservice::Run("OrvelPellaris", handler, base::MapEnv({}));
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "winservice: not started by the service manager (NOTIFY_SOCKET is not set)");
  auto relative = winservice::Run("OrvelPellaris", handler, base::MapEnv({{"NOTIFY_SOCKET", "x"}}));
  ASSERT_FALSE(relative.ok());
  // Run returns Notifier::Open's error without wrapping it, so the text starts with "winservice:
  // notify socket".
  EXPECT_EQ(relative.error().message(), "winservice: notify socket \"x\" is not an absolute path or an abstract name");
}

}  // namespace
}  // namespace orvel::winservice
