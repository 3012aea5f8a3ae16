/*
 * Checks ParseHostPort against a table of accepted addresses, each one also joined with
 * JoinHostPort and parsed again. The table also holds refused addresses with their exact error
 * texts. A second test checks ParseDialAddress's stricter host and port rules.
 */
#include "internal/base/hostport.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(ParseHostPortTest, AddressesAndTheirErrors) {
  struct Case {
    std::string addr;
    HostPort want;
    std::string error;  // empty: read as `want`
  };
  const std::string nul("127.0.0.1\0.9:80", 15);
  // The longest label allowed; label63 + "a" is 64 bytes and is refused.
  const std::string label63(63, 'a');
  const Case cases[] = {
      {"127.0.0.1:3000", {"127.0.0.1", 3000}},
      {":3000", {"", 3000}},
      {"127.0.0.1:0", {"127.0.0.1", 0}},
      {"127.0.0.1:65535", {"127.0.0.1", 65535}},
      {"127.0.0.1:00080", {"127.0.0.1", 80}},
      {"localhost:9090", {"localhost", 9090}},
      {"orvel-host.example_lan.:1", {"orvel-host.example_lan.", 1}},
      {label63 + ".b:1", {label63 + ".b", 1}},
      {"[::1]:9090", {"::1", 9090}},
      {"[::]:0", {"::", 0}},
      {"[fe80::1%eth0]:80", {"fe80::1%eth0", 80}},
      {"[::ffff:127.0.0.1]:80", {"::ffff:127.0.0.1", 80}},

      // Ports that used to wrap around to another port.
      {"127.0.0.1:65536", {}, R"(port 65536 is out of range (0 to 65535))"},
      {"127.0.0.1:84536", {}, R"(port 84536 is out of range (0 to 65535))"},
      {"127.0.0.1:18446744073709551617", {}, R"(port 18446744073709551617 is out of range (0 to 65535))"},
      {"127.0.0.1:http", {}, R"(port "http" is not a number)"},
      {"127.0.0.1:-1", {}, R"(port "-1" is not a number)"},
      {"127.0.0.1:+80", {}, R"(port "+80" is not a number)"},
      {"127.0.0.1: 80", {}, R"(port " 80" is not a number)"},
      {"127.0.0.1:", {}, R"(missing port)"},
      {":", {}, R"(missing port)"},
      {"", {}, R"(missing port)"},
      {"127.0.0.1", {}, R"(missing port)"},
      {"[::1]", {}, R"(missing port)"},
      {"[::1]80", {}, R"(missing port)"},
      {"[::1:80", {}, R"(missing "]")"},
      {"::1:80", {}, R"(too many colons (an IPv6 address goes in brackets: "[::1]:80"))"},

      {"a b:80", {}, R"(host "a b" is not an IP address or a host name)"},
      {"127.0.0.256:80", {}, R"(host "127.0.0.256" is not an IP address or a host name)"},
      {"127.1:80", {}, R"(host "127.1" is not an IP address or a host name)"},
      {"a..b:80", {}, R"(host "a..b" is not an IP address or a host name)"},
      {label63 + "a:80", {}, "host \"" + label63 + "a\" is not an IP address or a host name"},
      {"[127.0.0.1]:80", {}, R"(host "127.0.0.1" is not an IP address or a host name)"},
      {"[]:80", {}, R"(host "" is not an IP address or a host name)"},
      {"[fe80::1%]:80", {}, R"(host "fe80::1%" is not an IP address or a host name)"},
      {nul, {}, R"(host "127.0.0.1\x00.9" is not an IP address or a host name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.addr));
    auto got = ParseHostPort(c.addr);
    // A non-empty error field marks a case that must fail with exactly that text; other cases must
    // give `want`.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Joining and parsing again must give the same value: "::1" comes back bracketed, and a
    // trailing dot or a zone survives.
    EXPECT_EQ(ParseHostPort(JoinHostPort(got->host, got->port)).value(), c.want) << "read back";
  }
}

// What a client can connect to: a listener's address without its host, or
// with port 0, is not one.
TEST(ParseHostPortTest, DialAddresses) {
  EXPECT_EQ(ParseDialAddress("localhost:9090").value(), (HostPort{"localhost", 9090}));
  EXPECT_EQ(ParseDialAddress("[::1]:1").value(), (HostPort{"::1", 1}));
  EXPECT_EQ(ParseDialAddress("127.0.0.1:65535").value(), (HostPort{"127.0.0.1", 65535}));
  // Listener-only forms are refused here: an empty host, and port 0 in any spelling, including
  // "00000", which the message repeats as written.
  for (const auto& [addr, error] : std::initializer_list<std::pair<std::string, std::string>>{
           {":9090", "a host is required"},
           {"127.0.0.1:0", "port 0 is out of range (1 to 65535)"},
           {"127.0.0.1:00000", "port 00000 is out of range (1 to 65535)"},
           {"127.0.0.1:65536", "port 65536 is out of range (1 to 65535)"},
           {"127.0.0.1:84536", "port 84536 is out of range (1 to 65535)"},
           {":0", "port 0 is out of range (1 to 65535)"}}) {
    auto got = ParseDialAddress(addr);
    ASSERT_FALSE(got.ok()) << addr;
    EXPECT_EQ(got.error().message(), error);
  }
}

}  // namespace
}  // namespace orvel::base
