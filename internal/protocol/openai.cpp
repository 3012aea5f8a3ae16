/*
 * Turns OpenAI Chat Completions bodies into normalized calls, responses and tools. Each parser
 * first reads the whole body with internal::ReadBody and checks member kinds with ArrayMember,
 * ObjectMember and CheckRecord, so a member of the wrong kind fails the parse with an "openai:
 * parse ..." prefix before any call is chosen. ReadToolCalls is shared by request and response
 * parsing. ReadMessage serves only the request side. Rebuilding hands off to internal::Rebuild
 * with paths taken from the body root, and refusals are written with JsonWriter.
 */
#include "internal/protocol/openai.h"

#include "internal/base/default_logger.h"
#include "internal/protocol/decode.h"
#include "internal/protocol/rewrite.h"

namespace orvel::protocol {
namespace {

using base::Json;

// One "tool_calls" entry as read; name and arguments stay empty when the entry has no function
// object.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// A `tool_calls` list (null or missing: none).
base::Result<std::vector<ToolCall>> ReadToolCalls(const Json& message) {
  auto list = internal::ArrayMember(message, "tool_calls");
  if (!list.ok()) return list.error();
  std::vector<ToolCall> calls;
  // A null or missing list gives no calls rather than an error.
  if (*list == nullptr) return calls;
  for (const Json& entry : **list) {
    // Each entry is checked before its members are read, and the first failing entry ends the
    // whole read.
    if (auto st = internal::CheckRecord(entry, "tool_calls"); !st.ok()) return st.error();
    ToolCall call;
    // The id is read even when the function object turns out to be absent.
    if (auto st = base::ReadMember(entry, "id", call.id); !st.ok()) return st.error();
    auto function = internal::ObjectMember(entry, "function");
    if (!function.ok()) return function.error();
    // Without a function object the call keeps an empty name, which makes ParseRequest report no
    // call.
    if (*function != nullptr) {
      if (auto st = base::ReadMember(**function, "name", call.name); !st.ok()) return st.error();
      if (auto st = base::ReadMember(**function, "arguments", call.arguments); !st.ok()) return st.error();
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Only the role and the tool calls are kept from a message.
struct Message {
  std::string role;
  std::vector<ToolCall> tool_calls;
};

base::Result<Message> ReadMessage(const Json& entry) {
  if (auto st = internal::CheckRecord(entry, "messages"); !st.ok()) return st.error();
  Message m;
  // tool_call_id and content are read into this discarded string only so that a member of the
  // wrong kind fails the parse, for example content given as an array.
  std::string unused;
  if (auto st = base::ReadMember(entry, "role", m.role); !st.ok()) return st.error();
  if (auto st = base::ReadMember(entry, "tool_call_id", unused); !st.ok()) return st.error();
  if (auto st = base::ReadMember(entry, "content", unused); !st.ok()) return st.error();
  auto calls = ReadToolCalls(entry);
  if (!calls.ok()) return calls.error();
  m.tool_calls = std::move(*calls);
  return m;
}

}  // namespace

// The path test is a substring match. In the tests the header names match without regard to case,
// but "Bearer sk-" must match its case exactly.
bool OpenAIProtocol::Detect(const httpserver::Request& request) const {
  return request.path.find("/v1/chat/completions") != std::string::npos ||
         !request.headers.Get("X-OpenAI-Api-Key").empty() ||
         request.headers.Get("Authorization").find("Bearer sk-") != std::string_view::npos;
}

base::Result<std::optional<NormalizedCall>> OpenAIProtocol::ParseRequest(std::string_view body) const {
  auto fail = [](const base::Error& e) { return base::Error::Wrap(e, "openai: parse request"); };
  auto root = internal::ReadBody(body);
  if (!root.ok()) return fail(root.error());
  auto list = internal::ArrayMember(*root, "messages");
  if (!list.ok()) return fail(list.error());
  // The tools list is only checked for its kind and then dropped, so "tools":{} fails the request.
  if (auto tools = internal::ArrayMember(*root, "tools"); !tools.ok()) return fail(tools.error());
  std::vector<Message> messages;
  if (*list != nullptr) {
    for (const Json& entry : **list) {
      auto m = ReadMessage(entry);
      if (!m.ok()) return fail(m.error());
      messages.push_back(std::move(*m));
    }
  }
  // The loop walks backwards, and the post-decrement test avoids unsigned wrap-around: with 3
  // messages i takes 2, 1, 0, and the loop ends when i is 0.
  for (size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    // A later assistant message with an empty tool_calls list is skipped, so an earlier message
    // with calls can still decide.
    if (m.role != "assistant" || m.tool_calls.empty()) continue;
    const ToolCall& tc = m.tool_calls.front();
    std::optional<Json> arguments = Json::object();
    // Empty arguments text yields an empty object; anything else must parse as a JSON object.
    if (!tc.arguments.empty()) {
      auto parsed = internal::ReadObjectText(tc.arguments);
      // Arguments are parsed before the name check, so a nameless call with bad arguments is still
      // an error. The error carries its own prefix instead of "parse request".
      if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "openai: parse tool call arguments");
      arguments = std::move(*parsed);
    }
    // No earlier message is tried once the latest one with calls has no function name.
    if (tc.name.empty()) return std::optional<NormalizedCall>();
    NormalizedCall call;
    call.id = tc.id;
    call.tool_name = tc.name;
    call.arguments = std::move(arguments);
    // raw_body views the caller's bytes, so the body must outlive the returned call.
    call.raw_body = body;
    call.protocol = "openai";
    return std::optional<NormalizedCall>(std::move(call));
  }
  return std::optional<NormalizedCall>();
}

base::Result<std::optional<NormalizedResponse>> OpenAIProtocol::ParseResponse(std::string_view body) const {
  auto fail = [](const base::Error& e) { return base::Error::Wrap(e, "openai: parse response"); };
  auto root = internal::ReadBody(body);
  if (!root.ok()) return fail(root.error());
  auto choices = internal::ArrayMember(*root, "choices");
  if (!choices.ok()) return fail(choices.error());
  // Every choice is read, though only the first one counts.
  std::vector<std::vector<ToolCall>> calls_of_choice;
  if (*choices != nullptr) {
    for (const Json& choice : **choices) {
      // A choice that is not a record fails the whole response, even though only the first choice
      // is used.
      if (auto st = internal::CheckRecord(choice, "choices"); !st.ok()) return fail(st.error());
      auto message = internal::ObjectMember(choice, "message");
      if (!message.ok()) return fail(message.error());
      std::vector<ToolCall> calls;
      if (*message != nullptr) {
        auto read = ReadToolCalls(**message);
        if (!read.ok()) return fail(read.error());
        calls = std::move(*read);
      }
      calls_of_choice.push_back(std::move(calls));
    }
  }
  // Only the first choice counts: when it has no calls the result is none, even when a later
  // choice has one.
  if (calls_of_choice.empty() || calls_of_choice.front().empty()) return std::optional<NormalizedResponse>();
  ToolCall& tc = calls_of_choice.front().front();
  // The arguments are parsed only to log a debug line; a failure neither fails the response nor
  // changes the content.
  if (auto check = internal::ReadObjectText(tc.arguments); !check.ok()) {
    base::DefaultLogger().Debug("openai: failed to parse tool_call arguments",
                                {{"id", tc.id}, {"error", check.error()}});
  }
  NormalizedResponse response;
  // Moving out of calls_of_choice is fine because it is not read again.
  response.id = std::move(tc.id);
  response.tool_name = std::move(tc.name);
  // The content is the raw arguments text, never the parsed object.
  response.content = std::move(tc.arguments);
  response.raw_body = body;
  response.protocol = "openai";
  return std::optional<NormalizedResponse>(std::move(response));
}

base::Result<std::vector<NormalizedTool>> OpenAIProtocol::ParseToolList(std::string_view body) const {
  auto fail = [](const base::Error& e) { return base::Error::Wrap(e, "openai: parse tool list"); };
  auto root = internal::ReadBody(body);
  if (!root.ok()) return fail(root.error());
  auto list = internal::ArrayMember(*root, "tools");
  if (!list.ok()) return fail(list.error());
  std::vector<NormalizedTool> tools;
  if (*list == nullptr) return tools;
  for (const Json& entry : **list) {
    if (auto st = internal::CheckRecord(entry, "tools"); !st.ok()) return fail(st.error());
    std::string type;
    if (auto st = base::ReadMember(entry, "type", type); !st.ok()) return fail(st.error());
    auto function = internal::ObjectMember(entry, "function");
    if (!function.ok()) return fail(function.error());
    // When the entry has no function object, this shared default-constructed constant is passed to
    // ReadTool. As a function-local static it is initialised once.
    static const Json kNoFunction;
    // ReadTool takes name and description from the function object and the schema from its
    // "parameters" member.
    auto tool = internal::ReadTool(*function != nullptr ? **function : kNoFunction, "parameters", "openai");
    if (!tool.ok()) return fail(tool.error());
    // The type filter runs after ReadTool, so a malformed entry of another type still fails the
    // list.
    if (type != "function") continue;
    tools.push_back(std::move(*tool));
  }
  return tools;
}

base::Result<std::string> OpenAIProtocol::RebuildResponse(std::string_view body,
                                                          const std::vector<Modification>& mods) const {
  // Paths start at the body root, not under a JSON-RPC result.
  return internal::Rebuild(body, mods, "openai", /*relative_to_result=*/false);
}

DenyResponse OpenAIProtocol::RenderDeny(const NormalizedCall* /*call*/, std::string_view reason) const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("error").BeginObject();
  w.Field("code", "policy_denied");
  // An empty reason takes the default message.
  w.Field("message", reason.empty() ? std::string_view("request denied by Orvel policy") : reason);
  w.Field("type", "orvel_policy_block");
  w.EndObject();
  w.EndObject();
  // The fields are written in ascending order of name, which keeps the body's member order sorted.
  return {std::string(w.text()), 403, "application/json"};
}

}  // namespace orvel::protocol
