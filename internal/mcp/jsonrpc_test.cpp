/*
 * Checks that JSON-RPC messages leave out absent members and come back unchanged in content and
 * member order after a parse and rewrite. Also checks that tools/call params decode with the two
 * error messages the header promises.
 */
#include "internal/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace orvel::mcp {
namespace {

TEST(JsonRpcTest, MessageLeavesOutAbsentMembers) {
  JSONRPCMessage only_version{.jsonrpc = "2.0"};
  EXPECT_EQ(*base::ToJson(only_version), R"({"jsonrpc":"2.0"})");

  auto parsed = JSONRPCMessage::Parse(
      R"({"jsonrpc":"2.0","id":"a-1","method":"tools/call","params":{"name":"x", "arguments":{"b":1,"a":2}},)"
      R"("error":{"code":-32601,"message":"nope","data":[1, 2]}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed->id, R"("a-1")");
  EXPECT_EQ(parsed->method, "tools/call");
  ASSERT_TRUE(parsed->error.has_value());
  EXPECT_EQ(parsed->error->code, -32601);
  // The spaces inside params and data are gone on writing, but "b" still comes before "a": raw
  // members are not re-sorted.
  EXPECT_EQ(*base::ToJson(*parsed),
            R"({"jsonrpc":"2.0","id":"a-1","method":"tools/call","params":{"name":"x","arguments":{"b":1,"a":2}},)"
            R"("error":{"code":-32601,"message":"nope","data":[1,2]}})");
  EXPECT_FALSE(JSONRPCMessage::Parse("[]").ok());
}

TEST(JsonRpcTest, ParseToolCallParams) {
  auto only_name = ParseToolCallParams(R"({"name":"x"})");
  ASSERT_TRUE(only_name.ok());
  EXPECT_EQ(only_name->name, "x");
  EXPECT_FALSE(only_name->arguments.has_value());

  // Expects the key NAME to fill name and the unknown member extra to be ignored.
  auto with_args = ParseToolCallParams(R"({"NAME":"fs.read","arguments":{"path":"/etc/passwd"},"extra":1})");
  ASSERT_TRUE(with_args.ok());
  EXPECT_EQ(with_args->name, "fs.read");
  EXPECT_EQ(*with_args->arguments, R"({"path":"/etc/passwd"})");

  const std::string missing = "mcp: tools/call params missing required field 'name'";
  EXPECT_EQ(ParseToolCallParams(R"({"arguments":{}})").error().message(), missing);
  EXPECT_EQ(ParseToolCallParams(R"({"name":""})").error().message(), missing);
  // The text null passes the object parse and reaches the name check, so it gets the missing-field
  // message rather than the parse prefix.
  EXPECT_EQ(ParseToolCallParams("null").error().message(), missing);

  // Each of these fails before the name check: not an object, not JSON, empty text, or a name that
  // is not a string.
  for (const char* bad : {"[1,2]", "not json", "", R"({"name":5})"}) {
    auto r = ParseToolCallParams(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("mcp: parse tools/call params: ", 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace orvel::mcp
