/*
 * Tests the Anthropic adapter end to end on literal bodies. The tests cover detection from path
 * and headers, which tool_use block a request yields, how a response's input is written as compact
 * JSON, tool-list reading and the refusal body. Each test builds its own AnthropicProtocol, and
 * Head from the test utilities builds the request the detector sees.
 */
#include "internal/protocol/anthropic.h"

#include <gtest/gtest.h>

#include "internal/protocol/test_util.h"

namespace orvel::protocol {
namespace {

using testing::Head;

TEST(AnthropicProtocolTest, DetectsByPathOrHeaders) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  // The path matches as a substring anywhere, even behind a prefix or before a query; a header set
  // to an empty string does not count, and a lowercase header name still matches.
  const Case cases[] = {
      {"/v1/messages", {{"Content-Type", "text/plain"}}, true},
      {"/proxy/v1/messages?beta=true", {}, true},
      {"/other", {{"x-api-key", "k"}}, true},
      {"/other", {{"Anthropic-Version", "2023-06-01"}}, true},
      {"/other", {{"X-API-Key", ""}}, false},
      {"/v1/chat/completions", {}, false},
  };
  AnthropicProtocol anthropic;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(anthropic.Detect(Head(c.path, c.headers)), c.want);
  }
}

TEST(AnthropicProtocolTest, CallIsTheFirstToolUseOfTheLatestAssistantMessageThatHasOne) {
  AnthropicProtocol anthropic;
  // The call comes from the second message. The two later assistant messages hold plain text or no
  // tool_use, the user's tool_use is ignored because of its role, and tu_1 wins over tu_2 as the
  // first in its list.
  const std::string body = R"({"model":"m","messages":[
      {"role":"user","content":"hi"},
      {"role":"assistant","content":[
        {"type":"text","text":"let me look"},
        {"type":"tool_use","id":"tu_1","name":"search","input":{"q":"x","n":2}},
        {"type":"tool_use","id":"tu_2","name":"fetch","input":{}}]},
      {"role":"user","content":[{"type":"tool_use","id":"tu_user","name":"not_mine","input":{}}]},
      {"role":"assistant","content":"plain text answer"},
      {"role":"assistant","content":[{"type":"text","text":"no tools here"}]}]})";
  auto call = anthropic.ParseRequest(body);
  ASSERT_TRUE(call.ok()) << call.error().message();
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ((*call)->id, "tu_1");
  EXPECT_EQ((*call)->tool_name, "search");
  EXPECT_EQ((*call)->arguments->at("q"), "x");
  EXPECT_EQ((*call)->protocol, "anthropic");
  // The call keeps the whole body, not just the chosen message.
  EXPECT_EQ((*call)->raw_body, body);

  // Content of a shape other than blocks is passed over, not an error.
  for (const char* none : {R"({"messages":[{"role":"assistant","content":{"type":"tool_use"}}]})",
                           R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","input":[]}]}]})",
                           R"({"messages":[{"role":"assistant"}]})", R"({"messages":[]})", R"({})", "null"}) {
    auto got = anthropic.ParseRequest(none);
    ASSERT_TRUE(got.ok()) << none << ": " << got.error().message();
    EXPECT_FALSE(got->has_value()) << none;
  }
  // A wrongly shaped messages member or role is an error, unlike a wrongly shaped content.
  EXPECT_EQ(anthropic.ParseRequest(R"({"messages":{}})").error().message(),
            "anthropic: parse request: json: cannot unmarshal object into field messages of type array");
  EXPECT_EQ(anthropic.ParseRequest(R"({"messages":[{"role":1}]})").error().message(),
            "anthropic: parse request: json: cannot unmarshal number into field role of type string");
}

TEST(AnthropicProtocolTest, ResponseToolUseWithItsInputAsCompactJson) {
  AnthropicProtocol anthropic;
  auto response = anthropic.ParseResponse(R"({"content":[{"type":"text","text":"ok"},
      {"type":"tool_use","id":"tu_9","name":"run","input":{"z":1,"a":"<b>","big":1e21}}]})");
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_TRUE(response->has_value());
  EXPECT_EQ((*response)->id, "tu_9");
  EXPECT_EQ((*response)->tool_name, "run");
  EXPECT_EQ((*response)->content, R"({"a":"\u003cb\u003e","big":1e+21,"z":1})");

  // A tool_use without input still yields a response, with content "null".
  auto no_input = anthropic.ParseResponse(R"({"content":[{"type":"tool_use","id":"t","name":"n"}]})");
  ASSERT_TRUE(no_input.ok() && no_input->has_value());
  EXPECT_EQ((*no_input)->content, "null");

  auto text_only = anthropic.ParseResponse(R"({"content":[{"type":"text","text":"ok"}]})");
  ASSERT_TRUE(text_only.ok());
  EXPECT_FALSE(text_only->has_value());
  // In a response, a content that is not a list fails instead of being passed over.
  EXPECT_EQ(anthropic.ParseResponse(R"({"content":"text"})").error().message(),
            "anthropic: parse response: json: cannot unmarshal string into field content of type array");
}

TEST(AnthropicProtocolTest, ToolListAndRefusal) {
  AnthropicProtocol anthropic;
  // A null entry in tools reads as a tool with an empty name instead of failing.
  auto tools = anthropic.ParseToolList(
      R"({"tools":[{"name":"get_weather","description":"Weather","input_schema":{"type":"object"}},null]})");
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "get_weather");
  EXPECT_EQ((*tools)[0].parameters->at("type"), "object");
  EXPECT_EQ((*tools)[0].protocol, "anthropic");
  EXPECT_EQ((*tools)[1].name, "");
  // A body without tools gives an empty list.
  EXPECT_TRUE(anthropic.ParseToolList(R"({"model":"m"})")->empty());
  // The schema must be an object when present; a bool fails with the field named.
  EXPECT_EQ(anthropic.ParseToolList(R"({"tools":[{"input_schema":true}]})").error().message(),
            "anthropic: parse tool list: json: cannot unmarshal bool into field input_schema of type object");

  NormalizedCall call{.id = "tu_1"};
  // RenderDeny ignores the call passed in, so the same body comes out with or without one.
  DenyResponse deny = anthropic.RenderDeny(&call, "");
  EXPECT_EQ(deny.status, 403);
  EXPECT_EQ(deny.content_type, "application/json");
  EXPECT_EQ(deny.body,
            R"({"error":{"message":"request denied by Orvel policy","type":"orvel_policy_block"},"type":"error"})");
  // Quotes in the reason are escaped inside the message string.
  EXPECT_EQ(anthropic.RenderDeny(nullptr, "no \"shell\"").body,
            R"({"error":{"message":"no \"shell\"","type":"orvel_policy_block"},"type":"error"})");
}

}  // namespace
}  // namespace orvel::protocol
