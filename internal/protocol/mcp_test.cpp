/*
 * Tests the MCP adapter on literal bodies and on requests built with Head. The tests cover
 * detection, the text form of ids, reading of tool-call params and their errors, responses kept as
 * sent, and tool lists. They also cover path rewrites relative to the result and refusals that
 * echo the request's id. Each test owns its MCPProtocol and checks exact strings, including error
 * messages with their prefixes.
 */
#include "internal/protocol/mcp.h"

#include <gtest/gtest.h>

#include "internal/protocol/test_util.h"

namespace orvel::protocol {
namespace {

using testing::Head;

using base::Json;

TEST(MCPProtocolTest, DetectsJsonPostsToAnMcpEndpoint) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  // Detection needs a JSON Content-Type, plus either "/mcp" in the path or the X-MCP-Version
  // header. The path matches as a substring, and header names match regardless of case.
  const Case cases[] = {
      {"/mcp", {{"Content-Type", "application/json; charset=utf-8"}}, true},
      {"/mcp", {{"Content-Type", "text/plain"}}, false},
      {"/api/mcp/v2", {{"content-type", "application/json"}}, true},
      {"/rpc", {{"Content-Type", "application/json"}, {"X-Mcp-Version", "2025-03-26"}}, true},
      {"/rpc", {{"Content-Type", "application/json"}}, false},
      {"/mcp", {}, false},
      // Only the first value of a header counts.
      {"/mcp", {{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}}, false},
  };
  MCPProtocol mcp;
  for (const Case& c : cases) {
    // The trace adds the first header's value to tell the /mcp cases apart.
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.front().second));
    EXPECT_EQ(mcp.Detect(Head(c.path, c.headers)), c.want);
  }
}

TEST(MCPProtocolTest, ParsesToolCallsWithTheIdInTextForm) {
  struct Case {
    std::string body;
    std::string id;
  };
  // Numbers go through a double, so 7 gives "7", 1000000 gives "1e+06" and 0.5 stays "0.5"; a
  // missing or null id gives "<nil>". The last body shows that method, params and name are found
  // regardless of case.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read"}})", "7"},
      {R"({"id":1000000,"method":"tools/call","params":{"name":"read"}})", "1e+06"},
      {R"({"id":0.5,"method":"tools/call","params":{"name":"read"}})", "0.5"},
      {R"({"id":"req-1","method":"tools/call","params":{"name":"read"}})", "req-1"},
      {R"({"id":true,"method":"tools/call","params":{"name":"read"}})", "true"},
      {R"({"method":"tools/call","params":{"name":"read"}})", "<nil>"},
      {R"({"id":null,"METHOD":"tools/call","Params":{"NAME":"read"}})", "<nil>"},
  };
  MCPProtocol mcp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto call = mcp.ParseRequest(c.body);
    ASSERT_TRUE(call.ok()) << call.error().message();
    ASSERT_TRUE(call->has_value());
    EXPECT_EQ((*call)->id, c.id);
    EXPECT_EQ((*call)->tool_name, "read");
    EXPECT_EQ((*call)->protocol, "mcp");
    // Comparing data pointers shows raw_body points into the caller's string.
    EXPECT_EQ((*call)->raw_body.data(), c.body.data()) << "the body is shared, not copied";
    // None of these bodies has arguments, so arguments stays unset.
    EXPECT_FALSE((*call)->arguments.has_value());
  }
}

TEST(MCPProtocolTest, ParseRequestArgumentsOtherMethodsAndErrors) {
  MCPProtocol mcp;
  auto call = mcp.ParseRequest(
      R"({"id":1,"method":"tools/call","params":{"name":"q","arguments":{"n":12345678901234567890,"s":"x"}}})");
  ASSERT_TRUE(call.ok() && call->has_value());
  const Json& args = *(*call)->arguments;
  // The large integer is read as a double, so it compares equal to the double literal instead of
  // being kept exact.
  EXPECT_TRUE(args["n"].is_number_float()) << "numbers read as doubles";
  EXPECT_EQ(args["n"].get<double>(), 12345678901234567890.0);
  EXPECT_EQ(args["s"], "x");

  // tools/list is a valid request but not a call, so it yields none without error.
  auto list = mcp.ParseRequest(R"({"id":1,"method":"tools/list"})");
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->has_value());

  struct Bad {
    std::string body;
    std::string error;
  };
  // A missing params has its own message, and wrong kinds name the field. Errors in the envelope
  // carry the parse request prefix, and errors inside params carry the parse params prefix.
  const Bad bad[] = {
      {R"({"id":1,"method":"tools/call"})", "mcp: parse params: unexpected end of JSON input"},
      {R"({"id":1,"method":"tools/call","params":[1]})", "mcp: parse params: json: cannot unmarshal array into object"},
      {R"({"id":1,"method":"tools/call","params":{"name":3}})",
       "mcp: parse params: json: cannot unmarshal number into field name of type string"},
      {R"({"id":1,"method":"tools/call","params":{"arguments":"x"}})",
       "mcp: parse params: json: cannot unmarshal string into field arguments of type object"},
      {R"({"method":5})", "mcp: parse request: json: cannot unmarshal number into field method of type string"},
      {"[1]", "mcp: parse request: json: cannot unmarshal array into object"},
      {"{", "mcp: parse request: unexpected end of JSON input"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    auto got = mcp.ParseRequest(b.body);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), b.error);
  }
}

TEST(MCPProtocolTest, ParseResponseKeepsTheResultAsSent) {
  MCPProtocol mcp;
  // The spaces inside the result are kept, which shows content is the raw text and not rewritten
  // JSON.
  const std::string body = R"({"jsonrpc":"2.0","id":"a","result": {"content" : [ {"type":"text"} ]}})";
  auto response = mcp.ParseResponse(body);
  ASSERT_TRUE(response.ok() && response->has_value());
  EXPECT_EQ((*response)->id, "a");
  EXPECT_EQ((*response)->content, R"({"content" : [ {"type":"text"} ]})");
  EXPECT_EQ((*response)->tool_name, "");

  // A reply with only an error still gives a response, with empty content and the id "3".
  auto error_only = mcp.ParseResponse(R"({"id":3,"error":{"code":-1,"message":"x"}})");
  ASSERT_TRUE(error_only.ok() && error_only->has_value()) << "a response is always given";
  EXPECT_EQ((*error_only)->id, "3");
  EXPECT_EQ((*error_only)->content, "");
  // A body that is not JSON fails with the parser's message under the parse response prefix.
  EXPECT_EQ(mcp.ParseResponse("nope").error().message(), "mcp: parse response: invalid character 'o' in JSON input");
}

TEST(MCPProtocolTest, ListsToolsOfTheResult) {
  MCPProtocol mcp;
  // The schema is read with numbers as doubles, so maxItems compares to 3.0; a tool without
  // inputSchema has no parameters.
  auto tools = mcp.ParseToolList(R"({"result":{"tools":[
      {"name":"read","description":"Reads","inputSchema":{"type":"object","maxItems":3}},
      {"name":"write"}]}})");
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "read");
  EXPECT_EQ((*tools)[0].description, "Reads");
  EXPECT_EQ((*tools)[0].parameters->at("maxItems"), 3.0);
  EXPECT_EQ((*tools)[0].protocol, "mcp");
  EXPECT_EQ((*tools)[1].name, "write");
  EXPECT_FALSE((*tools)[1].parameters.has_value());

  // No result, an empty result and a null result each give an empty list.
  for (const char* none : {R"({"id":1})", R"({"result":{}})", R"({"result":null})"}) {
    auto empty = mcp.ParseToolList(none);
    ASSERT_TRUE(empty.ok()) << none;
    EXPECT_TRUE(empty->empty()) << none;
  }
  EXPECT_EQ(mcp.ParseToolList(R"({"result":{"tools":{}}})").error().message(),
            "mcp: parse tool list: json: cannot unmarshal object into field tools of type array");
  // A string entry fails through CheckRecord with the field tools.
  EXPECT_EQ(mcp.ParseToolList(R"({"result":{"tools":["x"]}})").error().message(),
            "mcp: parse tool list: json: cannot unmarshal string into field tools of type object");
}

TEST(MCPProtocolTest, RebuildPathsAreRelativeToTheResult) {
  MCPProtocol mcp;
  const std::string body = R"({"id":1,"result":{"content":[{"text":"secret","type":"text"}]}})";
  struct Case {
    Modification mod;
    std::string want;
  };
  // The first two paths, with and without the result prefix, reach the same text. Replacing result
  // swaps the whole member, and removing content leaves an empty result.
  const Case cases[] = {
      {{"redact", "content.0.text", {}}, R"({"id":1,"result":{"content":[{"text":"[REDACTED]","type":"text"}]}})"},
      {{"redact", "result.content.0.text", {}},
       R"({"id":1,"result":{"content":[{"text":"[REDACTED]","type":"text"}]}})"},
      {{"replace", "result", Json("gone")}, R"({"id":1,"result":"gone"})"},
      {{"remove", "content", {}}, R"({"id":1,"result":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mod.path);
    auto out = mcp.RebuildResponse(body, {c.mod});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  // The error names the path as given, without the prefix.
  EXPECT_EQ(mcp.RebuildResponse(body, {{"redact", "missing.text", {}}}).error().message(),
            R"(mcp: redact missing.text: key "missing" not found)");
}

TEST(MCPProtocolTest, RefusalAnswersTheRequestsOwnId) {
  MCPProtocol mcp;
  struct Case {
    std::string request;  // empty: a call made by hand with the id "abc"
    std::string id_json;
  };
  // A request's id comes back as sent: the large integer keeps all its digits, the string stays
  // quoted, and the spaced string is compacted with the angle bracket escaped. Missing and null
  // ids both answer null, and the hand-made call with no raw_id answers its id as a string.
  const Case cases[] = {
      {R"({"id":7,"method":"tools/call","params":{"name":"x"}})", "7"},
      {R"({"id":12345678901234567890,"method":"tools/call","params":{"name":"x"}})", "12345678901234567890"},
      {R"({"id":"7","method":"tools/call","params":{"name":"x"}})", R"("7")"},
      {R"({"id": "a<b" ,"method":"tools/call","params":{"name":"x"}})", R"("a\u003cb")"},
      {R"({"method":"tools/call","params":{"name":"x"}})", "null"},
      {R"({"id":null,"method":"tools/call","params":{"name":"x"}})", "null"},
      {"", R"("abc")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    NormalizedCall call;
    if (c.request.empty()) {
      call.id = "abc";
    } else {
      auto parsed = mcp.ParseRequest(c.request);
      ASSERT_TRUE(parsed.ok() && parsed->has_value());
      // Copying the parsed call keeps its raw_id for RenderDeny.
      call = **parsed;
    }
    DenyResponse deny = mcp.RenderDeny(&call, "");
    EXPECT_EQ(deny.status, 200);
    EXPECT_EQ(deny.content_type, "application/json");
    // The members come out in the fixed order error, id, jsonrpc, with the default message for an
    // empty reason.
    EXPECT_EQ(deny.body, R"({"error":{"code":-32099,"message":"request denied by policy"},"id":)" + c.id_json +
                             R"(,"jsonrpc":"2.0"})");
  }
  // Without a call the id is null, and the reason is escaped like any other string.
  EXPECT_EQ(mcp.RenderDeny(nullptr, "blocked <here>").body,
            R"({"error":{"code":-32099,"message":"blocked \u003chere\u003e"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace orvel::protocol
