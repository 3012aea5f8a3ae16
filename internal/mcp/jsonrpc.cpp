/*
 * Writes and reads JSON-RPC messages, their errors and tools/call parameters with base's JSON
 * writer and object parser. Members held as raw JSON text are written back with Raw and read with
 * FindRaw, so their insides are never decoded here. Optional members that are absent are left out
 * of the written object rather than written as null.
 */
#include "internal/mcp/jsonrpc.h"

namespace orvel::mcp {
namespace {

void WriteRawOmitAbsent(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& raw) {
  if (raw) w.Key(key).Raw(*raw);
}

// A member present as null comes back as the text "null", not nullopt; only the error member
// treats that text as absent.
std::optional<std::string> RawOf(const std::vector<base::RawMember>& members, std::string_view name) {
  auto v = base::FindRaw(members, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

void JSONRPCError::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("code", code);
  w.Field("message", message);
  WriteRawOmitAbsent(w, "data", data);
  w.EndObject();
}

void JSONRPCMessage::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("jsonrpc", jsonrpc);
  WriteRawOmitAbsent(w, "id", id);
  w.FieldOmitEmpty("method", method);
  WriteRawOmitAbsent(w, "params", params);
  WriteRawOmitAbsent(w, "result", result);
  if (error) w.Field("error", *error);
  w.EndObject();
}

base::Result<JSONRPCMessage> JSONRPCMessage::Parse(std::string_view text) {
  auto object = base::ParseObject(text);
  if (!object.ok()) return object.error();
  const base::Json& j = object->value;
  JSONRPCMessage m;
  if (auto st = base::ReadMember(j, "jsonrpc", m.jsonrpc); !st.ok()) return st.error();
  if (auto st = base::ReadMember(j, "method", m.method); !st.ok()) return st.error();
  m.id = RawOf(object->members, "id");
  m.params = RawOf(object->members, "params");
  m.result = RawOf(object->members, "result");
  // An error whose raw text is null counts as absent; any other value must itself parse as an
  // object holding code and message, or the whole parse fails.
  if (auto raw_error = base::FindRaw(object->members, "error"); raw_error && *raw_error != "null") {
    auto err = base::ParseObject(*raw_error);
    if (!err.ok()) return err.error();
    JSONRPCError e;
    if (auto st = base::ReadMember(err->value, "code", e.code); !st.ok()) return st.error();
    if (auto st = base::ReadMember(err->value, "message", e.message); !st.ok()) return st.error();
    e.data = RawOf(err->members, "data");
    m.error = std::move(e);
  }
  return m;
}

void ToolCallParams::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  WriteRawOmitAbsent(w, "arguments", arguments);
  w.EndObject();
}

base::Result<ToolCallParams> ParseToolCallParams(std::string_view raw) {
  auto object = base::ParseObject(raw);
  if (!object.ok()) return base::Error::Wrap(object.error(), "mcp: parse tools/call params");
  ToolCallParams p;
  if (auto st = base::ReadMember(object->value, "name", p.name); !st.ok()) {
    return base::Error::Wrap(st.error(), "mcp: parse tools/call params");
  }
  // Checked after ReadMember, so a missing name and an empty one both end here with this unwrapped
  // message, while a name of the wrong type fails above with the prefix.
  if (p.name.empty()) return base::Error::New("mcp: tools/call params missing required field 'name'");
  p.arguments = RawOf(object->members, "arguments");
  return p;
}

}  // namespace orvel::mcp
