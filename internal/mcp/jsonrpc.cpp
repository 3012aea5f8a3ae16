#include "internal/mcp/jsonrpc.h"

namespace orvel::mcp {
namespace {

void WriteRawOmitAbsent(base::JsonWriter& w, std::string_view key, const std::optional<std::string>& raw) {
  if (raw) w.Key(key).Raw(*raw);
}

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
  auto members = base::SplitObject(text);
  if (!members.ok()) return members.error();
  auto j = base::ParseJson(text);
  JSONRPCMessage m;
  if (auto st = base::ReadMember(*j, "jsonrpc", m.jsonrpc); !st.ok()) return st.error();
  if (auto st = base::ReadMember(*j, "method", m.method); !st.ok()) return st.error();
  m.id = RawOf(*members, "id");
  m.params = RawOf(*members, "params");
  m.result = RawOf(*members, "result");
  if (auto raw_error = base::FindRaw(*members, "error"); raw_error && *raw_error != "null") {
    auto err_members = base::SplitObject(*raw_error);
    if (!err_members.ok()) return err_members.error();
    auto ej = base::ParseJson(*raw_error);
    JSONRPCError e;
    if (auto st = base::ReadMember(*ej, "code", e.code); !st.ok()) return st.error();
    if (auto st = base::ReadMember(*ej, "message", e.message); !st.ok()) return st.error();
    e.data = RawOf(*err_members, "data");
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
  auto members = base::SplitObject(raw);
  if (!members.ok()) return base::Error::Wrap(members.error(), "mcp: parse tools/call params");
  ToolCallParams p;
  auto j = base::ParseJson(raw);
  if (auto st = base::ReadMember(*j, "name", p.name); !st.ok()) {
    return base::Error::Wrap(st.error(), "mcp: parse tools/call params");
  }
  if (p.name.empty()) return base::Error::New("mcp: tools/call params missing required field 'name'");
  p.arguments = RawOf(*members, "arguments");
  return p;
}

}  // namespace orvel::mcp
