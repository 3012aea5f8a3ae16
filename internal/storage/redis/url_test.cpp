/*
 * Checks ParseURL against tables of URLs: accepted forms with the host, port, user, password,
 * database and TLS each yields; query settings turned into durations and counts; and refused forms
 * with their exact error text. Each refused case also checks that the message holds no part of the
 * password.
 */
#include "internal/storage/redis/url.h"

#include <gtest/gtest.h>

namespace orvel::redis {
namespace {

using std::chrono::seconds;

// The cases show that an empty authority falls back to localhost:6379, that the scheme's case does
// not matter, that "%40" and "%3A" decode to '@' and ':', that the password runs to the last '@'
// ("u:p@ss@h" gives "p@ss"), and that IPv6 brackets are dropped from the host.
TEST(ParseURLTest, ReadsTheStandardForm) {
  struct Case {
    const char* url;
    std::string host;
    int port;
    std::string user;
    std::string password;
    int64_t db;
    bool tls;
  } cases[] = {
      {"redis://localhost:6379", "localhost", 6379, "", "", 0, false},
      {"redis://", "localhost", 6379, "", "", 0, false},
      {"redis://h", "h", 6379, "", "", 0, false},
      {"REDIS://h:1/", "h", 1, "", "", 0, false},
      {"redis://:s3cret@h:7000/3", "h", 7000, "", "s3cret", 3, false},
      {"redis://app:p%40ss%3Aw@h/1", "h", 6379, "app", "p@ss:w", 1, false},
      {"redis://u:p@ss@h", "h", 6379, "u", "p@ss", 0, false},
      {"rediss://[::1]:6380/2", "::1", 6380, "", "", 2, true},
      {"redis://h?db=4", "h", 6379, "", "", 4, false},
  };
  // ASSERT rather than EXPECT, since reading o-> after a failed parse would read no value.
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o.ok()) << c.url << ": " << o.error().message();
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->username, c.user) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
    EXPECT_EQ(o->tls, c.tls) << c.url;
  }
}

TEST(ParseURLTest, ReadsClientSettingsFromTheQuery) {
  // A bare number is read as seconds (read_timeout=2 gives 2 s), and "1m" gives 60 s.
  auto o = ParseURL("redis://h/0?dial_timeout=250ms&read_timeout=2&write_timeout=1m&pool_size=7&min_idle_conns=2");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->dial_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o->read_timeout, seconds(2));
  EXPECT_EQ(o->write_timeout, seconds(60));
  EXPECT_EQ(o->pool_size, 7);
  EXPECT_EQ(o->min_idle_conns, 2);
}

// Most URLs carry the password "hunter2", so each error path, scheme and escape errors included,
// is checked for leaking it.
TEST(ParseURLTest, RefusesMalformedURLsWithoutShowingThePassword) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://:hunter2@h", "invalid URL scheme \"http\" (want redis or rediss)"},
      {"hunter2@localhost:6379", "missing scheme (want redis:// or rediss://)"},
      {"redis://:hunter2@h:port", "invalid port \"port\""},
      {"redis://:hunter2@h:99999", "invalid port \"99999\""},
      {"redis://:hunter2@h:", "invalid port \":\""},
      {"redis://:hunter2@h/x", "invalid database number \"x\""},
      {"redis://:hunter2@h/-1", "invalid database number \"-1\""},
      {"redis://:hunter2@h/1/2", "invalid URL path \"/1/2\""},
      {"redis://:hunter2@h/?pool_size=many", "invalid pool_size \"many\""},
      {"redis://:hunter2@h/?read_timeout=soon", "invalid read_timeout \"soon\""},
      // Beyond what a duration can hold (about 292 years).
      {"redis://h/?dial_timeout=10000000000", "invalid dial_timeout \"10000000000\""},
      {"redis://h/?read_timeout=-10000000000", "invalid read_timeout \"-10000000000\""},
      {"redis://h/?write_timeout=9999999999h", "invalid write_timeout \"9999999999h\""},
      {"redis://:hunter2@h/?sentinel=1", "unexpected option \"sentinel\""},
      {"redis://:hunter2%zz@h", "invalid escape in the password"},
      {"redis://:hunt/er2@h:1", "the user information holds an unescaped '/', '?' or '#'; percent-encode it"},
      {"redis://:hunter2#x@h", "the user information holds an unescaped '/', '?' or '#'; percent-encode it"},
      {"redis://[::1:6379", "missing ']' in host \"[::1:6379\""},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_FALSE(o.ok()) << c.url;
    EXPECT_EQ(o.error().message(), c.want) << c.url;
    // Searching for "hunt" rather than the whole password also catches a message that shows only
    // part of it.
    EXPECT_EQ(o.error().message().find("hunt"), std::string::npos) << o.error().message();
  }
}

}  // namespace
}  // namespace orvel::redis
