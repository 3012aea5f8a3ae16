/*
 * Tests the postgres value helpers against a live server. SetUp gives each test an empty database
 * of its own. The Server helper binds one text value into a SELECT and returns the first column of
 * the first row, or the server's error. Each table of cases checks a helper's own output, then
 * whether the server takes that output and what it reads back.
 */
#include "internal/storage/postgres/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/storage/postgres/test_util.h"

namespace orvel::postgres {
namespace {

// What StorableText writes in place of each NUL and each byte that is not part of valid UTF-8, as
// UTF-8 text.
const std::string kFFFD = "\xEF\xBF\xBD";

// A test over a database of its own on the program's server.
class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty database is enough, since every query only casts a bound value and touches no
    // table.
    auto made = testing::NewEmptyDB();
    ASSERT_TRUE(made.ok()) << made.error().message();
    db_ = *made;
  }

  // The text the server gives back for `sql` over one bound value; the
  // server's error when it refuses the value.
  base::Result<std::string> Server(const std::string& sql, const std::string& value) {
    auto res = testing::Query(*db_, sql, {value});
    if (!res.ok()) return res.error();
    // A NULL column reads as "<null>", so it compares unequal to any wanted text; at(0) throws
    // when the statement gave no row.
    return res->rows.at(0).at(0).value_or("<null>");
  }

  std::shared_ptr<DB> db_;
};

TEST_F(ValuesTest, StorableTextIsTakenByTheServer) {
  struct Case {
    std::string in, want;
  };
  // The last case checks that a backslash-u escape written as six characters is plain text for a
  // text column, unlike a real NUL byte.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80", "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), "a" + kFFFD + "b"},
      {"caf\xE9-secret", "caf" + kFFFD + "-secret"},
      {"\xE9t\xE9", kFFFD + "t" + kFFFD},
      {"\xE2\x82", kFFFD + kFFFD},
      {"\\u0000 stays six characters", "\\u0000 stays six characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    const std::string kept = StorableText(c.in);
    EXPECT_EQ(kept, c.want);
    auto back = Server("SELECT $1::text", kept);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.want);
    // Where the text holds a NUL or a bad byte, the server refuses it as it
    // came, or cuts it at the NUL.
    if (kept != c.in) {
      auto raw = Server("SELECT $1::text", c.in);
      // Either outcome counts: the server may refuse the raw bytes, or it may give back text that
      // differs from them, such as text cut at the NUL.
      EXPECT_TRUE(!raw.ok() || *raw != c.in);
    }
  }
}

TEST_F(ValuesTest, StorableJsonIsTakenAndSaysWhatThePayloadSaid) {
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  // The two arrays differ by one level and sit either side of the nesting limit that JsonbTakes
  // checks.
  const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  // 16384 digits after the point, one over the 16383 that kMaxScale allows.
  const std::string long_fraction = "[0." + std::string(16384, '1') + "]";
  struct Case {
    std::string name, in;
    bool as_is;  // kept as the JSON it is; else as a string of its text
  };
  const std::vector<Case> cases = {
      {"an object", R"({"jsonrpc":"2.0","params":{"name":"read_file"}})", true},
      {"a string holding U+0000", R"({"args":{"path":"a\u0000b"}})", false},
      {"a key holding U+0000", R"({"a\u0000":1})", false},
      {"an escaped backslash before u0000", R"({"a":"x\\u0000y"})", true},
      {"U+0001 is taken", R"({"a":"\u0001"})", true},
      {"text that is not JSON", "{not json", false},
      {"JSON followed by more", R"({"a":1} {"b":2})", false},
      {"a lone surrogate", R"(["\ud800"])", false},
      {"a Latin-1 byte in a string", "{\"path\":\"r\xE9sum\xE9.txt\"}", true},
      {"a Latin-1 byte outside a string", "{\"a\":1}\xE9", false},
      {"a NUL byte", std::string("{\"a\":1}\0", 8), false},
      {"numbers a double holds", "[1e308, -2.5E-300, 12345678901234567890123]", true},
      {"a number beyond a double", "[1e400]", false},
      {"an exponent of 1001", "[1e1001]", false},
      {"an exponent of -1001", "[1e-1001]", false},
      {"an exponent of many digits", "[0e99999999999999999999]", false},
      {"16384 digits after the point", long_fraction, false},
      {"1000 levels", deep_ok, true},
      {"1001 levels", too_deep, false},
      {"a bare string", R"("hello")", true},
      {"a bare number", "42", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = StorableJson(c.in);
    const std::string text = StorableText(c.in);
    if (c.as_is) {
      // The comparison is with StorableText's output, not the raw input, so a repaired Latin-1
      // byte inside a string still counts as kept as is.
      EXPECT_EQ(kept, text);
    } else {
      EXPECT_NE(kept, text);
      // A string whose value is the text, character for character.
      auto back = Server("SELECT $1::jsonb #>> '{}'", kept);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, text);
      EXPECT_EQ(*Server("SELECT jsonb_typeof($1::jsonb)", kept), "string");
    }
    // Every kept value must cast to jsonb, whether it was kept as is or wrapped as a string.
    auto stored = Server("SELECT $1::jsonb::text", kept);
    EXPECT_TRUE(stored.ok()) << stored.error().message();
  }
  // Where jsonb alone is the reason, it refuses the text as it came.
  for (const std::string& refused : {std::string(R"({"a":"x\u0000y"})"), long_fraction}) {
    EXPECT_FALSE(Server("SELECT $1::jsonb::text", refused).ok()) << refused.substr(0, 20);
  }
  // A value repaired from a bad byte reads back with U+FFFD in its place.
  EXPECT_EQ(*Server("SELECT $1::jsonb ->> 'path'", StorableJson("{\"path\":\"r\xE9sum\xE9.txt\"}")),
            "r" + kFFFD + "sum" + kFFFD + ".txt");
}

TEST_F(ValuesTest, UuidText) {
  struct Case {
    std::string in, want;  // want: the text, or the error
  };
  // The cases cover upper case being lowered and the urn prefix being dropped. A 65-byte value is
  // named by its length, one over the 64-byte limit. A trailing NUL makes an otherwise valid UUID
  // fail.
  const std::vector<Case> cases = {
      {"6f1c2a3b-0000-4000-8000-000000000001", "6f1c2a3b-0000-4000-8000-000000000001"},
      {"6F1C2A3B-0000-4000-8000-0000000000AB", "6f1c2a3b-0000-4000-8000-0000000000ab"},
      {"urn:uuid:6f1c2a3b-0000-4000-8000-000000000001", "6f1c2a3b-0000-4000-8000-000000000001"},
      {"s-not-a-uuid", R"(error: session_id "s-not-a-uuid" is not a UUID)"},
      {"", R"(error: session_id "" is not a UUID)"},
      {"caf\xE9", R"(error: session_id "caf\xe9" is not a UUID)"},
      {std::string(65, 'a'), "error: session_id of 65 bytes is not a UUID"},
      {std::string("6f1c2a3b-0000-4000-8000-000000000001\0", 37),
       R"(error: session_id "6f1c2a3b-0000-4000-8000-000000000001\x00" is not a UUID)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    auto got = UuidText("session_id", c.in);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
      // The uuid cast must give back the same text, so UuidText's form matches the server's own.
      EXPECT_EQ(*Server("SELECT $1::uuid::text", *got), c.want);
    } else {
      // The error message has no "error: " prefix; the test adds one so that successes and
      // failures share one want column.
      EXPECT_EQ("error: " + got.error().message(), c.want);
      EXPECT_TRUE(got.error().Is(ErrNotUUID()));
    }
  }
}

TEST_F(ValuesTest, IsIPLiteral) {
  struct Case {
    std::string in;
    bool want;
  };
  // The cases sit at the prefix bounds (32 for IPv4, 128 for IPv6) and include a zone, a port, a
  // leading space, an octet of 300 and an embedded NUL.
  const std::vector<Case> cases = {
      {"10.1.2.3", true},
      {"::1", true},
      {"fe80::1", true},
      {"10.0.0.0/8", true},
      {"::1/128", true},
      {"10.0.0.0/32", true},
      {"10.0.0.0/33", false},
      {"::1/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/x", false},
      {"localhost", false},
      {"", false},
      {"fe80::1%eth0", false},
      {"10.1.2.3:80", false},
      {" 10.1.2.3", false},
      {"10.1.2.300", false},
      {std::string("10.1.2.3\0x", 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    EXPECT_EQ(IsIPLiteral(c.in), c.want);
    // Only accepted literals are cast, to check that the inet column takes what IsIPLiteral
    // passes.
    if (c.want) {
      EXPECT_TRUE(Server("SELECT $1::inet::text", c.in).ok());
    }
  }
}

}  // namespace
}  // namespace orvel::postgres
