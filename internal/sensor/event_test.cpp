/*
 * Tests IPAddr parsing and printing against a table of valid and invalid texts. It also checks
 * Event's JSON against fixed strings for a bare exit, a full exec, and a TLS write carrying a
 * payload. The JSON cases confirm that empty members are left out, that the payload never appears,
 * and that characters such as < are escaped.
 */
#include "internal/sensor/event.h"

#include <gtest/gtest.h>

namespace orvel::sensor {
namespace {

TEST(IPAddrTest, ReadsAndWritesTheUsualTextForms) {
  struct Case {
    const char* in;
    size_t bytes;
    const char* out;
  } cases[] = {
      {"10.0.0.7", 4, "10.0.0.7"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"fe80::1", 16, "fe80::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", 16, "2001:db8::1"},
      {"::ffff:192.168.1.2", 16, "192.168.1.2"},  // an IPv4 address in 16 bytes reads as IPv4
      {"::", 16, "::"},
  };
  // The fully written IPv6 case shows leading zeros dropped and the longest zero run shortened to
  // ::.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = IPAddr::Parse(c.in);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->bytes().size(), c.bytes);
    EXPECT_EQ(a->String(), c.out);
  }
  // Refused in turn: empty text, a partial address, an octet above 255, a host name, a zoned IPv6
  // address, and leading whitespace.
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "host", "fe80::1%eth0", " 10.0.0.7"}) {
    EXPECT_FALSE(IPAddr::Parse(bad).has_value()) << bad;
  }
  const uint8_t three[] = {1, 2, 3};
  EXPECT_FALSE(IPAddr::FromBytes(three).has_value());
  const uint8_t four[] = {127, 0, 0, 1};
  EXPECT_EQ(IPAddr::FromBytes(four)->String(), "127.0.0.1");
  // A default-constructed address is empty and prints as empty text.
  EXPECT_EQ(IPAddr().String(), "");
  // Equality compares length as well as bytes, which the next line relies on.
  EXPECT_EQ(*IPAddr::Parse("::ffff:1.2.3.4"), *IPAddr::Parse("::ffff:1.2.3.4"));
  EXPECT_FALSE(*IPAddr::Parse("::ffff:1.2.3.4") == *IPAddr::Parse("1.2.3.4"));  // 16 bytes against 4
}

TEST(EventTest, JSONLeavesOutEmptyMembersAndNeverThePayload) {
  struct Case {
    const char* name;
    Event event;
    std::string want;
  } cases[] = {
      {"bare", Event{.kind = "process_exit", .pid = 7},
       R"({"kind":"process_exit","timestamp":"0001-01-01T00:00:00Z","pid":7,"ppid":0,"comm":""})"},
      {"exec",
       Event{.kind = "process_exec",
             .timestamp = base::Time::FromUnix(1767322800, 5),
             .pid = 10,
             .ppid = 1,
             .comm = "node",
             .exe_path = "/usr/bin/node",
             .args = {"node", "server.js"},
             .agent_id = "files"},
       R"({"kind":"process_exec","timestamp":"2026-01-02T03:00:00.000000005Z","pid":10,"ppid":1,"comm":"node",)"
       R"("exe_path":"/usr/bin/node","args":["node","server.js"],"agent_id":"files"})"},
      {"tls with secret payload",
       Event{.kind = "tls_write",
             .pid = 3,
             .comm = "curl<x>",
             .src_addr = *IPAddr::Parse("10.0.0.1"),
             .dst_addr = *IPAddr::Parse("fe80::2"),
             .src_port = 5000,
             .dst_port = 443,
             .payload = "Authorization: Bearer sk-live-123",
             .tenant_id = "t1"},
       R"({"kind":"tls_write","timestamp":"0001-01-01T00:00:00Z","pid":3,"ppid":0,"comm":"curl\u003cx\u003e",)"
       R"("src_addr":"10.0.0.1","dst_addr":"fe80::2","src_port":5000,"dst_port":443,"tenant_id":"t1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ToJson returns a result that can fail; a failed case stops with its error message before
    // comparing.
    auto json = base::ToJson(c.event);
    ASSERT_TRUE(json.ok()) << json.error().message();
    EXPECT_EQ(*json, c.want);
  }
}

}  // namespace
}  // namespace orvel::sensor
