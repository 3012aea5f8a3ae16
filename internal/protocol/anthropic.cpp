/*
 * Adapts Anthropic Messages bodies to the normalized call, response and tool forms. ReadBlocks
 * turns a content list into Block records, and FirstToolUse picks the first "tool_use" among them.
 * ParseRequest runs these two helpers on assistant messages from the newest back, and
 * ParseResponse runs them on the top-level content. Tool lists and rewrites go to the shared
 * decode and rewrite helpers, and RenderDeny writes its refusal body directly. No state is kept
 * between calls.
 */
#include "internal/protocol/anthropic.h"

#include "internal/protocol/decode.h"
#include "internal/protocol/rewrite.h"

namespace orvel::protocol {
namespace {

using base::Json;

// One content block, holding only the members the adapter uses; text blocks leave id and name
// empty, and input stays none when it is missing or JSON null.
struct Block {
  std::string type;
  std::string id;
  std::string name;
  std::optional<Json> input;
};

// A content list of blocks (`list` may be null: no blocks).
base::Result<std::vector<Block>> ReadBlocks(const Json* list, std::string_view field) {
  std::vector<Block> blocks;
  // A missing or null list counts as no blocks, so a response without content reads as holding no
  // tool use.
  if (list == nullptr || list->is_null()) return blocks;
  if (!list->is_array()) return base::JsonKindError(*list, field, "array");
  for (const Json& entry : *list) {
    // A null entry passes and reads as a block with every field empty; any other non-object fails
    // the whole list.
    if (auto st = internal::CheckRecord(entry, field); !st.ok()) return st.error();
    Block b;
    // Each of these members must be a string when present; a wrong kind ends the read with an
    // error that names that member.
    for (auto [name, out] : {std::pair{"type", &b.type}, std::pair{"id", &b.id}, std::pair{"name", &b.name}}) {
      if (auto st = base::ReadMember(entry, name, *out); !st.ok()) return st.error();
    }
    // An input that is present but not an object, such as an array, fails the list; ParseRequest
    // then skips that message.
    auto input = internal::FreeObject(entry, "input");
    if (!input.ok()) return input.error();
    b.input = std::move(*input);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

const Block* FirstToolUse(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    // Only the type decides, so a tool_use block without id or name is still returned, with those
    // fields empty.
    if (b.type == "tool_use") return &b;
  }
  return nullptr;
}

}  // namespace

bool AnthropicProtocol::Detect(const httpserver::Request& request) const {
  // Either header counts only when its value is non-empty; the tests show the header name is
  // matched regardless of case.
  return request.path.find("/v1/messages") != std::string::npos || !request.headers.Get("X-API-Key").empty() ||
         !request.headers.Get("Anthropic-Version").empty();
}

base::Result<std::optional<NormalizedCall>> AnthropicProtocol::ParseRequest(std::string_view body) const {
  auto fail = [](const base::Error& e) { return base::Error::Wrap(e, "anthropic: parse request"); };
  auto root = internal::ReadBody(body);
  if (!root.ok()) return fail(root.error());
  auto messages = internal::ArrayMember(*root, "messages");
  if (!messages.ok()) return fail(messages.error());
  // No messages array, whether missing or null, means no call rather than an error.
  if (*messages == nullptr) return std::optional<NormalizedCall>();
  // Every message is read before any is looked at: a malformed one fails
  // the request wherever it stands.
  std::vector<std::string> roles;
  for (const Json& message : **messages) {
    if (auto st = internal::CheckRecord(message, "messages"); !st.ok()) return fail(st.error());
    std::string role;
    if (auto st = base::ReadMember(message, "role", role); !st.ok()) return fail(st.error());
    roles.push_back(std::move(role));
  }
  // Counts down from the last message; the post-decrement test keeps the unsigned index from
  // wrapping below zero. Indexes into roles and messages agree because each message pushed exactly
  // one role.
  for (size_t i = roles.size(); i-- > 0;) {
    // A null message was read with an empty role, so it is skipped here before its content is
    // touched.
    if (roles[i] != "assistant") continue;
    const Json* content = base::Member((**messages)[i], "content");
    if (content == nullptr) continue;
    auto blocks = ReadBlocks(content, "content");
    if (!blocks.ok()) continue;  // plain text, or blocks of another shape
    const Block* use = FirstToolUse(*blocks);
    if (use == nullptr) continue;
    NormalizedCall call;
    call.id = use->id;
    call.tool_name = use->name;
    call.arguments = use->input;
    // raw_body views the caller's body, so that body must outlive the returned call.
    call.raw_body = body;
    call.protocol = "anthropic";
    return std::optional<NormalizedCall>(std::move(call));
  }
  return std::optional<NormalizedCall>();
}

base::Result<std::optional<NormalizedResponse>> AnthropicProtocol::ParseResponse(std::string_view body) const {
  auto fail = [](const base::Error& e) { return base::Error::Wrap(e, "anthropic: parse response"); };
  auto root = internal::ReadBody(body);
  if (!root.ok()) return fail(root.error());
  // Unlike in a request, a content member of the wrong shape fails here; a missing content gives
  // no blocks and so no response.
  auto blocks = ReadBlocks(base::Member(*root, "content"), "content");
  if (!blocks.ok()) return fail(blocks.error());
  const Block* use = FirstToolUse(*blocks);
  if (use == nullptr) return std::optional<NormalizedResponse>();
  // A tool_use without input gives the text "null"; members come out sorted by name.
  auto content = internal::WriteCompact(use->input);
  if (!content.ok()) return fail(content.error());
  NormalizedResponse response;
  response.id = use->id;
  response.tool_name = use->name;
  response.content = std::move(*content);
  response.raw_body = body;
  response.protocol = "anthropic";
  return std::optional<NormalizedResponse>(std::move(response));
}

base::Result<std::vector<NormalizedTool>> AnthropicProtocol::ParseToolList(std::string_view body) const {
  auto fail = [](const base::Error& e) { return base::Error::Wrap(e, "anthropic: parse tool list"); };
  auto root = internal::ReadBody(body);
  if (!root.ok()) return fail(root.error());
  auto list = internal::ArrayMember(*root, "tools");
  if (!list.ok()) return fail(list.error());
  auto tools = internal::ReadTools(*list, "input_schema", "anthropic");
  if (!tools.ok()) return fail(tools.error());
  return tools;
}

base::Result<std::string> AnthropicProtocol::RebuildResponse(std::string_view body,
                                                             const std::vector<Modification>& mods) const {
  // The flag is false, so rewrite paths are not read relative to a JSON-RPC result as they are for
  // mcp.
  return internal::Rebuild(body, mods, "anthropic", /*relative_to_result=*/false);
}

DenyResponse AnthropicProtocol::RenderDeny(const NormalizedCall* /*call*/, std::string_view reason) const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("error").BeginObject();
  // An empty reason falls back to the fixed message; a given reason is escaped by the writer, as
  // the test with quotes shows.
  w.Field("message", reason.empty() ? std::string_view("request denied by Orvel policy") : reason);
  w.Field("type", "orvel_policy_block");
  w.EndObject();
  w.Field("type", "error");
  w.EndObject();
  return {std::string(w.text()), 403, "application/json"};
}

}  // namespace orvel::protocol
