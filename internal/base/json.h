// JSON output in the system's exact form, and small helpers for JSON input.
//
// Output: a record's members in field order (the order of the writer's
// calls), a free-form object's members in ascending byte order, no white
// space, "<", ">", "&", U+2028 and U+2029 escaped inside strings, invalid
// UTF-8 replaced by U+FFFD, floats in their shortest exact form. NaN and
// infinities cannot be written: the writer then reports an error.
//
// Input: nlohmann::json parses; Member() matches names without regard to
// case; members a record does not name are ignored by its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace orvel::base {

using Json = nlohmann::json;

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Appends a float in the JSON number form (negative zero as "0", the form
// it reads back as); false for NaN or infinities.
bool AppendJsonDouble(std::string& out, double v);

// Compacts valid JSON text (white space removed, strings escaped as above).
Result<std::string> CompactJson(std::string_view raw);

class JsonWriter;

// A record writes itself with `void WriteJson(JsonWriter&) const`.
template <typename T>
concept JsonRecord = requires(const T& t, JsonWriter& w) {
  t.WriteJson(w);
};

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Raw JSON text, written compacted; empty text is written as null.
  JsonWriter& Raw(std::string_view json);
  // A free-form value: objects in ascending byte order of their keys.
  JsonWriter& Value(const Json& v);

  // Generic values: texts, numbers, booleans, records, optionals (null when
  // absent), lists and text-keyed maps (keys in byte order).
  template <typename T>
  JsonWriter& Write(const T& v);

  // A member that is always written.
  template <typename T>
  JsonWriter& Field(std::string_view key, const T& v) {
    Key(key);
    return Write(v);
  }
  // A member left out when its value is empty: 0, false, "", absent, or an
  // empty list or map.
  template <typename T>
  JsonWriter& FieldOmitEmpty(std::string_view key, const T& v) {
    if (IsEmptyValue(v)) return *this;
    return Field(key, v);
  }
  // A list member written as null when the list is empty.
  template <typename T>
  JsonWriter& FieldListOrNull(std::string_view key, const std::vector<T>& v) {
    Key(key);
    if (v.empty()) return Null();
    return Write(v);
  }

  template <typename T>
  static bool IsEmptyValue(const T& v);

  // Makes room for `bytes` of text at once, so that a long text is not
  // copied again and again as it grows.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  // The text written so far, or the first error (a float that JSON cannot
  // hold, raw text that is not JSON).
  Result<std::string> Finish() &&;
  const std::string& text() const { return out_; }
  const Error& error() const { return error_; }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
  Error error_;
};

// Serialises a record (or any writable value) to its JSON text.
template <typename T>
Result<std::string> ToJson(const T& v) {
  JsonWriter w;
  w.Write(v);
  return std::move(w).Finish();
}

// The deepest nesting of arrays and objects the reader accepts. Every
// decoded value is therefore shallow enough for code that walks or copies
// it recursively (the writer, nlohmann's copies).
inline constexpr int kMaxJsonDepth = 1000;

// Parses JSON text; the error texts follow the common decoder wording
// ("unexpected end of JSON input", "invalid character 'x' ..."). Nesting
// deeper than kMaxJsonDepth is an error ("json: exceeded max depth"); each
// byte of a string that is not valid UTF-8 reads as U+FFFD.
// `keep`, when given, is the parser's callback: a value it refuses is read
// and checked but never stored, so a large document costs only what is kept.
Result<Json> ParseJson(std::string_view text, const Json::parser_callback_t& keep = nullptr);

// The readers' error for a byte that cannot stand where it is: "invalid
// character 'x' in JSON input", a byte above 0x7F shown as the Latin-1
// character of that value and a control byte as \xNN.
Error JsonInvalidCharacter(char c);

// Reads the next piece of a JSON text into `buf`: the number of bytes put
// there, 0 at the end, or an error.
using JsonReader = std::function<Result<size_t>(std::span<char> buf)>;

// Parses JSON text into a free-form value, as decoders read JSON into an
// untyped value: every number becomes a double (integers beyond 2^53 read as
// the nearest double), and nesting deeper than kMaxFreeFormDepth is an
// error ("json: exceeded max depth"), so walking the value cannot exhaust the
// stack. Other errors are those of ParseJson.
inline constexpr int kMaxFreeFormDepth = kMaxJsonDepth;
Result<Json> ParseFreeFormJson(std::string_view text);

// The member named `name` of an object: an exact match first, else the
// first member equal under case folding. Null for a non-object or no match.
const Json* Member(const Json& obj, std::string_view name);

// The decoders' type error, "json: cannot unmarshal <kind of v> into
// <target>", where `target` names where the value was to go ("field name
// of type string", "Go value of type []string", "Verdict").
Error UnmarshalError(const Json& v, std::string_view target);

// The JSON kind of a value as decoders name it ("string", "number",
// "object", "array", "bool", "null").
std::string_view JsonKind(const Json& v);

// The error of a member whose value has another JSON kind than the field
// ("json: cannot unmarshal number into field count of type string").
Error JsonKindError(const Json& v, std::string_view field, std::string_view want);

// Typed reads of a member. A missing member or null leaves `out` as it was;
// a value of another kind is an error naming the member.
Status ReadMember(const Json& obj, std::string_view name, std::string& out);
Status ReadMember(const Json& obj, std::string_view name, bool& out);
Status ReadMember(const Json& obj, std::string_view name, int64_t& out);
Status ReadMember(const Json& obj, std::string_view name, int32_t& out);
Status ReadMember(const Json& obj, std::string_view name, double& out);
// A null inside the list reads as an empty text.
Status ReadMember(const Json& obj, std::string_view name, std::vector<std::string>& out);

// The members of a JSON object as raw text, in the sender's order, without
// interpreting the values: for members that are kept as raw JSON.
struct RawMember {
  std::string name;
  std::string_view value;  // a view into the text given to SplitObject
};
Result<std::vector<RawMember>> SplitObject(std::string_view text);
// A JSON object parsed once: its value for typed reads, and its members as
// raw text (views into `text`, as SplitObject gives them). `null` reads as
// an object without members (a null value), as decoders do.
struct RawObject {
  Json value;
  std::vector<RawMember> members;
};
Result<RawObject> ParseObject(std::string_view text);
// The raw value of the member named `name` (exact match first, then case
// folding; the last of several equal names wins, as decoders do).
std::optional<std::string_view> FindRaw(const std::vector<RawMember>& members, std::string_view name);

// ---- implementation of the templates ----

namespace json_detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace json_detail

template <typename T>
JsonWriter& JsonWriter::Write(const T& v) {
  if constexpr (JsonRecord<T>) {
    v.WriteJson(*this);
    return *this;
  } else if constexpr (std::is_same_v<T, Json>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(std::string_view(v));
  } else if constexpr (json_detail::IsOptional<T>::value) {
    if (!v) return Null();
    return Write(*v);
  } else if constexpr (json_detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& e : v) Write(e);
    return EndArray();
  } else if constexpr (json_detail::IsStringMap<T>::value) {
    BeginObject();
    for (const auto& [k, e] : v) {
      Key(k);
      Write(e);
    }
    return EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <typename T>
bool JsonWriter::IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()) ||
           (v.is_string() && v.template get_ref<const std::string&>().empty()) ||
           (v.is_boolean() && !v.template get<bool>()) || (v.is_number() && v.template get<double>() == 0);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace orvel::base
