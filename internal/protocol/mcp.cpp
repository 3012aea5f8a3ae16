/*
 * Adapts MCP JSON-RPC bodies to the normalized forms. ParseRequest and ParseResponse parse the
 * body once with base::ParseObject. They read members from its value and take raw member text from
 * its members where the exact bytes matter: params is parsed again on its own, and the id is kept
 * as sent for RenderDeny. Tool lists come from the result's tools, and rewrites go to the shared
 * rebuild with paths relative to the result.
 */
#include "internal/protocol/mcp.h"

#include "internal/protocol/decode.h"
#include "internal/protocol/rewrite.h"

namespace orvel::protocol {

using base::Json;
using internal::IdText;

bool MCPProtocol::Detect(const httpserver::Request& request) const {
  // The Content-Type check comes first and is a substring match, so a charset suffix still counts;
  // the tests show only the first value of the header is seen.
  if (request.headers.Get("Content-Type").find("application/json") == std::string_view::npos) return false;
  return request.path.find("/mcp") != std::string::npos || !request.headers.Get("X-MCP-Version").empty();
}

base::Result<std::optional<NormalizedCall>> MCPProtocol::ParseRequest(std::string_view body) const {
  auto fail = [](const base::Error& e) { return base::Error::Wrap(e, "mcp: parse request"); };
  auto object = base::ParseObject(body);
  if (!object.ok()) return fail(object.error());
  std::string method;
  if (auto st = base::ReadMember(object->value, "method", method); !st.ok()) return fail(st.error());
  // Any other method is not a call and yields none without error.
  if (method != "tools/call") return std::optional<NormalizedCall>();

  auto bad_params = [](const base::Error& e) { return base::Error::Wrap(e, "mcp: parse params"); };
  auto raw_params = base::FindRaw(object->members, "params");
  // A missing params fails with an error built here, worded like the parser's end-of-input error.
  if (!raw_params) return bad_params(base::Error::New("unexpected end of JSON input"));
  // params is parsed again from its raw text, so its numbers read as doubles, as the arguments
  // test shows.
  auto params = internal::ReadBody(*raw_params);
  if (!params.ok()) return bad_params(params.error());
  NormalizedCall call;
  if (auto st = base::ReadMember(*params, "name", call.tool_name); !st.ok()) return bad_params(st.error());
  auto arguments = internal::FreeObject(*params, "arguments");
  if (!arguments.ok()) return bad_params(arguments.error());
  call.arguments = std::move(*arguments);
  // The id in text form is used for matching; raw_id below keeps it as sent.
  call.id = IdText(base::Member(object->value, "id"));
  call.raw_body = body;
  call.protocol = "mcp";
  // A call from this path always has a raw_id, "null" when the id is missing, and RenderDeny uses
  // it ahead of the text id.
  call.raw_id = "null";
  if (auto raw_id = base::FindRaw(object->members, "id")) {
    // The body parsed, so its members are valid JSON.
    if (auto compact = base::CompactJson(*raw_id); compact.ok()) call.raw_id = std::move(*compact);
  }
  return std::optional<NormalizedCall>(std::move(call));
}

base::Result<std::optional<NormalizedResponse>> MCPProtocol::ParseResponse(std::string_view body) const {
  auto object = base::ParseObject(body);
  if (!object.ok()) return base::Error::Wrap(object.error(), "mcp: parse response");
  NormalizedResponse response;
  response.id = IdText(base::Member(object->value, "id"));
  // The result's raw text is kept with its spacing; content stays empty when the body has no
  // result, as with an error reply.
  if (auto raw = base::FindRaw(object->members, "result")) response.content = std::string(*raw);
  response.raw_body = body;
  response.protocol = "mcp";
  // Never none: any body that parses as an object is a response, with no tool name set.
  return std::optional<NormalizedResponse>(std::move(response));
}

base::Result<std::vector<NormalizedTool>> MCPProtocol::ParseToolList(std::string_view body) const {
  auto fail = [](const base::Error& e) { return base::Error::Wrap(e, "mcp: parse tool list"); };
  auto root = internal::ReadBody(body);
  if (!root.ok()) return fail(root.error());
  auto result = internal::ObjectMember(*root, "result");
  if (!result.ok()) return fail(result.error());
  // A missing or null result means no tools.
  if (*result == nullptr) return std::vector<NormalizedTool>();
  auto list = internal::ArrayMember(**result, "tools");
  if (!list.ok()) return fail(list.error());
  auto tools = internal::ReadTools(*list, "inputSchema", "mcp");
  if (!tools.ok()) return fail(tools.error());
  return tools;
}

base::Result<std::string> MCPProtocol::RebuildResponse(std::string_view body,
                                                       const std::vector<Modification>& mods) const {
  // With true, rewrite paths may be given with or without the result prefix, as the tests show.
  return internal::Rebuild(body, mods, "mcp", /*relative_to_result=*/true);
}

DenyResponse MCPProtocol::RenderDeny(const NormalizedCall* call, std::string_view reason) const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("error").BeginObject();
  w.Field("code", -32099);
  w.Field("message", reason.empty() ? std::string_view("request denied by policy") : reason);
  w.EndObject();
  w.Key("id");
  // Order of choice: the raw id as sent, then the text id quoted as a string, then null. A
  // hand-made call with an empty id and no raw_id answers null.
  if (call != nullptr && call->raw_id) {
    w.Raw(*call->raw_id);
  } else if (call != nullptr && !call->id.empty()) {
    w.String(call->id);
  } else {
    w.Null();
  }
  w.Field("jsonrpc", "2.0");
  w.EndObject();
  // The status is 200; the refusal is carried in the JSON-RPC error member.
  return {std::string(w.text()), 200, "application/json"};
}

}  // namespace orvel::protocol
