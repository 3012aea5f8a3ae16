/*
 * Shared helpers that check the kinds of values in decoded JSON and turn them into the adapters'
 * records and texts. ReadObjectText and ReadBody parse bodies. MemberOfKind backs ObjectMember and
 * ArrayMember, and FreeObject, ReadTool and ReadTools build on those. IdText and WriteCompact turn
 * values back into text.
 */
#include "internal/protocol/decode.h"

#include "internal/base/text.h"

namespace orvel::protocol::internal {

using base::Json;

base::Result<std::optional<Json>> ReadObjectText(std::string_view text) {
  auto parsed = base::ParseFreeFormJson(text);
  if (!parsed.ok()) return parsed.error();
  // JSON null gives none instead of an error, so callers can tell an absent object from an empty
  // one.
  if (parsed->is_null()) return std::optional<Json>();
  if (!parsed->is_object()) {
    return base::UnmarshalError(*parsed, "object");
  }
  return std::optional<Json>(std::move(*parsed));
}

base::Result<Json> ReadBody(std::string_view body) {
  auto object = ReadObjectText(body);
  if (!object.ok()) return object.error();
  // A null body becomes an empty object, so member lookups on it find nothing.
  return object->value_or(Json::object());
}

namespace {

base::Result<const Json*> MemberOfKind(const Json& obj, std::string_view name, Json::value_t kind,
                                       std::string_view want) {
  const Json* v = base::Member(obj, name);
  // Missing and null are the same to callers: both give a null pointer with no error.
  if (v == nullptr || v->is_null()) return static_cast<const Json*>(nullptr);
  // The error names the member, as in "cannot unmarshal object into field messages of type array".
  if (v->type() != kind) return base::JsonKindError(*v, name, want);
  return v;
}

}  // namespace

base::Result<const Json*> ObjectMember(const Json& obj, std::string_view name) {
  return MemberOfKind(obj, name, Json::value_t::object, "object");
}

base::Result<const Json*> ArrayMember(const Json& obj, std::string_view name) {
  return MemberOfKind(obj, name, Json::value_t::array, "array");
}

base::Status CheckRecord(const Json& element, std::string_view field) {
  // Null passes so that list entries read as empty records.
  if (element.is_object() || element.is_null()) return {};
  return base::JsonKindError(element, field, "object");
}

base::Result<std::optional<Json>> FreeObject(const Json& obj, std::string_view name) {
  auto member = ObjectMember(obj, name);
  if (!member.ok()) return member.error();
  if (*member == nullptr) return std::optional<Json>();
  // Copies the member out, so the result does not point into obj.
  return std::optional<Json>(**member);
}

base::Result<NormalizedTool> ReadTool(const Json& record, std::string_view schema_key, std::string_view protocol) {
  NormalizedTool tool;
  if (auto st = base::ReadMember(record, "name", tool.name); !st.ok()) return st.error();
  if (auto st = base::ReadMember(record, "description", tool.description); !st.ok()) return st.error();
  auto schema = FreeObject(record, schema_key);
  if (!schema.ok()) return schema.error();
  tool.parameters = std::move(*schema);
  tool.protocol = std::string(protocol);
  return tool;
}

base::Result<std::vector<NormalizedTool>> ReadTools(const Json* list, std::string_view schema_key,
                                                    std::string_view protocol) {
  std::vector<NormalizedTool> tools;
  // Callers pass ArrayMember's result, so a non-null list is already an array.
  if (list == nullptr) return tools;
  for (const Json& entry : *list) {
    if (auto st = CheckRecord(entry, "tools"); !st.ok()) return st.error();
    auto tool = ReadTool(entry, schema_key, protocol);
    if (!tool.ok()) return tool.error();
    tools.push_back(std::move(*tool));
  }
  return tools;
}

std::string IdText(const Json* id) {
  if (id == nullptr || id->is_null()) return "<nil>";
  if (id->is_string()) return id->get<std::string>();
  if (id->is_boolean()) return id->get<bool>() ? "true" : "false";
  // Every number goes through a double, so 1000000 reads as "1e+06" and large integers lose their
  // exact digits.
  if (id->is_number()) return base::FormatFloat(id->get<double>());
  base::JsonWriter w;
  w.Value(*id);
  return w.text();
}

base::Result<std::string> WriteCompact(const std::optional<Json>& value) {
  if (!value) return std::string("null");
  base::JsonWriter w;
  w.Value(*value);
  return std::move(w).Finish();
}

}  // namespace orvel::protocol::internal
