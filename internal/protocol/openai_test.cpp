/*
 * Tests OpenAIProtocol end to end through its public methods. They cover detection by path and
 * headers, the choice of call in a request and its exact error texts, and the choice of call in a
 * response. For the response tests the default logger is swapped for a capturing sink so that the
 * debug line can be seen. A last test covers the tool list filter and the default refusal body.
 */
#include "internal/protocol/openai.h"

#include <gtest/gtest.h>

#include "internal/protocol/test_util.h"

#include "internal/base/default_logger.h"

namespace orvel::protocol {
namespace {

using testing::Head;

// The table checks header names without regard to case while requiring "Bearer sk-" in that exact
// case, and checks that another path with no headers is not detected.
TEST(OpenAIProtocolTest, DetectsByPathOrKeyHeaders) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const Case cases[] = {
      {"/v1/chat/completions", {}, true},
      {"/other", {{"X-OpenAI-Api-Key", "k"}}, true},
      {"/other", {{"authorization", "Bearer sk-abc123"}}, true},
      {"/other", {{"Authorization", "Bearer abc123"}}, false},
      {"/other", {{"Authorization", "bearer sk-abc123"}}, false},
      {"/v1/messages", {}, false},
  };
  OpenAIProtocol openai;
  for (const Case& c : cases) {
    // The trace shows the path and, when present, the first header's value.
    SCOPED_TRACE(c.path + (c.headers.empty() ? "" : " " + c.headers.front().second));
    EXPECT_EQ(openai.Detect(Head(c.path, c.headers)), c.want);
  }
}

// The latest assistant message has an empty tool_calls list, so the first assistant message
// decides and its second call is ignored. The tools entry lacking a function only has its kind
// checked.
TEST(OpenAIProtocolTest, CallIsTheFirstToolCallOfTheLatestAssistantMessageWithCalls) {
  OpenAIProtocol openai;
  const std::string body = R"({"model":"gpt","tools":[{"type":"function"}],"messages":[
      {"role":"assistant","content":null,"tool_calls":[
        {"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"city\":\"Oslo\",\"days\":3}"}},
        {"id":"call_2","function":{"name":"other","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"call_1","content":"sunny"},
      {"role":"assistant","content":"done","tool_calls":[]}]})";
  auto call = openai.ParseRequest(body);
  ASSERT_TRUE(call.ok()) << call.error().message();
  ASSERT_TRUE(call->has_value());
  EXPECT_EQ((*call)->id, "call_1");
  EXPECT_EQ((*call)->tool_name, "lookup");
  EXPECT_EQ((*call)->arguments->at("city"), "Oslo");
  // Numbers read back as doubles, so 3 compares as 3.0.
  EXPECT_EQ((*call)->arguments->at("days"), 3.0);
  EXPECT_EQ((*call)->protocol, "openai");

  // Empty arguments text must become an empty object, not an error.
  auto empty_args = openai.ParseRequest(
      R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"ping","arguments":""}}]}]})");
  ASSERT_TRUE(empty_args.ok() && empty_args->has_value());
  EXPECT_EQ(*(*empty_args)->arguments, base::Json::object());

  // The latest assistant message with calls decides, even when its call has
  // no name and an earlier message would give one.
  auto unnamed = openai.ParseRequest(R"({"messages":[
      {"role":"assistant","tool_calls":[{"id":"a","function":{"name":"lookup","arguments":"{}"}}]},
      {"role":"assistant","tool_calls":[{"id":"b","function":{"name":"","arguments":"{}"}}]}]})");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_FALSE(unnamed->has_value());

  struct Bad {
    std::string body;
    std::string error;
  };
  // Errors from the arguments carry their own prefix instead of "parse request". Kind errors name
  // the field and the expected type.
  const Bad bad[] = {
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{oops"}}]}]})",
       "openai: parse tool call arguments: invalid character 'o' in JSON input"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"[1]"}}]}]})",
       "openai: parse tool call arguments: json: cannot unmarshal array into object"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       "openai: parse request: json: cannot unmarshal array into field content of type string"},
      {R"({"messages":[],"tools":{}})",
       "openai: parse request: json: cannot unmarshal object into field tools of type array"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    auto got = openai.ParseRequest(b.body);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), b.error);
  }
}

TEST(OpenAIProtocolTest, ResponseTakesTheFirstChoicesFirstToolCall) {
  // A capturing sink at debug level records the debug line; the previous logger is kept so it can
  // be put back at the end.
  auto sink = std::make_shared<base::CapturingSink>();
  const base::Logger before = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(sink, base::LogLevel::kDebug));
  OpenAIProtocol openai;

  auto response = openai.ParseResponse(R"({"choices":[
      {"message":{"tool_calls":[{"id":"call_7","function":{"name":"exec","arguments":"{\"cmd\": \"ls\"}"}}]}},
      {"message":{"tool_calls":[{"id":"call_8","function":{"name":"other","arguments":"{}"}}]}}]})");
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_TRUE(response->has_value());
  EXPECT_EQ((*response)->id, "call_7");
  EXPECT_EQ((*response)->tool_name, "exec");
  EXPECT_EQ((*response)->content, R"({"cmd": "ls"})");
  // Valid arguments log nothing.
  EXPECT_EQ(sink->records().size(), 0u);

  // Arguments that are not a JSON object are kept and logged at debug level.
  auto broken = openai.ParseResponse(
      R"({"choices":[{"message":{"tool_calls":[{"id":"call_9","function":{"name":"exec","arguments":"{cut"}}]}}]})");
  ASSERT_TRUE(broken.ok() && broken->has_value());
  EXPECT_EQ((*broken)->content, "{cut");
  auto line = sink->Find("openai: failed to parse tool_call arguments");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, base::LogLevel::kDebug);
  EXPECT_EQ(line->Find("id")->Text(), "call_9");
  EXPECT_EQ(line->Find("error")->Text(), "invalid character 'c' in JSON input");

  // Each of these yields none: no choices, a message without tool_calls, and a first choice with
  // no calls even though the second choice has one.
  for (const char* none : {R"({"choices":[]})", R"({"choices":[{"message":{"content":"hi"}}]})",
                           R"({"choices":[{"message":{"tool_calls":[]}},{"message":{"tool_calls":[{"id":"x"}]}}]})"}) {
    auto got = openai.ParseResponse(none);
    ASSERT_TRUE(got.ok()) << none;
    EXPECT_FALSE(got->has_value()) << none;
  }
  // A message given as an array fails the whole response.
  EXPECT_EQ(openai.ParseResponse(R"({"choices":[{"message":[]}]})").error().message(),
            "openai: parse response: json: cannot unmarshal array into field message of type object");
  base::SetDefaultLogger(before);
}

// The code_interpreter entry is dropped, while a function name given as an array fails the whole
// list.
TEST(OpenAIProtocolTest, ToolListKeepsFunctionsOnlyAndRefusal) {
  OpenAIProtocol openai;
  auto tools = openai.ParseToolList(R"({"tools":[
      {"type":"function","function":{"name":"lookup","description":"Looks up","parameters":{"type":"object"}}},
      {"type":"code_interpreter"}]})");
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "lookup");
  EXPECT_EQ((*tools)[0].description, "Looks up");
  EXPECT_EQ((*tools)[0].parameters->at("type"), "object");
  EXPECT_EQ((*tools)[0].protocol, "openai");
  EXPECT_EQ(openai.ParseToolList(R"({"tools":[{"type":"function","function":{"name":[]}}]})").error().message(),
            "openai: parse tool list: json: cannot unmarshal array into field name of type string");

  // A null call and an empty reason must give the default message in a body whose members are
  // sorted by name.
  DenyResponse deny = openai.RenderDeny(nullptr, "");
  EXPECT_EQ(deny.status, 403);
  EXPECT_EQ(deny.content_type, "application/json");
  EXPECT_EQ(
      deny.body,
      R"({"error":{"code":"policy_denied","message":"request denied by Orvel policy","type":"orvel_policy_block"}})");
}

}  // namespace
}  // namespace orvel::protocol
