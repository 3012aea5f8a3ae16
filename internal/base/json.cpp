#include "internal/base/json.h"

#include <cmath>
#include <cstring>

#include "internal/base/floatfmt.h"
#include "internal/base/text.h"

namespace orvel::base {
namespace {

void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHexDigits[(v >> 12) & 0xF];
  out += kHexDigits[(v >> 8) & 0xF];
  out += kHexDigits[(v >> 4) & 0xF];
  out += kHexDigits[v & 0xF];
}

// Escapes the characters that the writer escapes in every string; used both
// for strings it writes and for strings inside compacted raw JSON (which are
// already valid JSON strings and keep their own escapes).
bool AppendHtmlSafeByte(std::string& out, std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b == '<' || b == '>' || b == '&') {
    AppendUnicodeEscape(out, b);
    ++i;
    return true;
  }
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    i += 3;
    return true;
  }
  return false;
}

// What a pass over JSON text finds before it is parsed: nesting deeper than
// the limit (outside strings), bytes inside strings that are not UTF-8, and
// the first NUL byte outside a string, where the parser would take the text
// to end.
struct TextScan {
  bool too_deep = false;
  bool invalid_utf8 = false;
  size_t nul = std::string_view::npos;
};

TextScan ScanText(std::string_view s) {
  TextScan scan;
  int depth = 0;
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (in_string) {
      if (b == '\\') {
        i += 2;
        continue;
      }
      if (b == '"') in_string = false;
      if (b >= 0x80) {
        auto [r, n] = DecodeRune(s.substr(i));
        if (r == 0xFFFD && n == 1) scan.invalid_utf8 = true;
        i += n;
        continue;
      }
    } else if (b == '"') {
      in_string = true;
    } else if (b == '[' || b == '{') {
      if (++depth > kMaxJsonDepth) scan.too_deep = true;
    } else if (b == ']' || b == '}') {
      --depth;
    } else if (b == 0 && scan.nul == std::string_view::npos) {
      scan.nul = i;
    }
    ++i;
  }
  return scan;
}

// Appends the UTF-8 sequence at s[i], or `invalid` for a byte that does not
// start one; returns the bytes read.
size_t AppendRepaired(std::string& out, std::string_view s, size_t i, std::string_view invalid) {
  auto [r, n] = DecodeRune(s.substr(i));
  if (r == 0xFFFD && n == 1) {
    out += invalid;
  } else {
    out.append(s, i, n);
  }
  return n;
}

// The text with each byte inside a string that is not UTF-8 replaced by
// U+FFFD; everything else as it stands.
std::string RepairStrings(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (in_string && b >= 0x80) {
      i += AppendRepaired(out, s, i, "\xEF\xBF\xBD");
      continue;
    }
    if (in_string && b == '\\' && i + 1 < s.size()) {
      out.append(s, i, 2);
      i += 2;
      continue;
    }
    if (b == '"') in_string = !in_string;
    out += static_cast<char>(b);
    ++i;
  }
  return out;
}

Error TooDeep() { return Error::New("json: exceeded max depth"); }

// A number too large for a double ("number overflow parsing '1e999'").
Error NumberOverflow(const Json::exception& e) {
  std::string_view what = e.what();
  const size_t open = what.find('\'');
  const size_t close = what.rfind('\'');
  std::string_view number = open < close ? what.substr(open + 1, close - open - 1) : std::string_view();
  return Error::New("json: cannot unmarshal number " + std::string(number) + " into Go value of type float64");
}

// `keep` (every value when null), refusing a kept container deeper than
// kMaxJsonDepth: it is dropped and `too_deep` set.
Json::parser_callback_t DepthBounded(const Json::parser_callback_t& keep, bool& too_deep) {
  return [&keep, &too_deep](int depth, Json::parse_event_t event, Json& parsed) {
    if (keep && !keep(depth, event, parsed)) return false;
    // `depth` counts the containers around this one.
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
}

// A byte written as it is: printable ASCII that needs no escape.
bool PlainJsonByte(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes written as they are goes in at once.
    size_t run = i;
    while (run < s.size() && PlainJsonByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (AppendHtmlSafeByte(out, s, i)) continue;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            AppendUnicodeEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    if (AppendHtmlSafeByte(out, s, i)) continue;
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // Negative zero is written "0": "-0" would read back as the integer 0 and
  // be written differently the second time.
  if (v == 0) {
    out += '0';
    return true;
  }
  ShortestDigits d = ShortestDecimal(v);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += LayoutExponent(d, 1);
  } else {
    out += LayoutFixed(d);
  }
  return true;
}

Result<std::string> CompactJson(std::string_view raw) {
  // The acceptor, like the parser, skips a byte-order mark, which would
  // then be copied into the middle of the output. Bytes inside strings that
  // are not UTF-8 are written as U+FFFD below, as the writer does.
  const TextScan scan = ScanText(raw);
  const bool valid = !raw.starts_with("\xEF\xBB\xBF") && scan.nul == std::string_view::npos &&
                     (scan.invalid_utf8 ? Json::accept(RepairStrings(raw)) : Json::accept(raw.begin(), raw.end()));
  if (!valid) {
    auto parsed = ParseJson(raw);
    return Error::New("json: invalid raw JSON: " +
                      (parsed.ok() ? std::string("syntax error") : parsed.error().message()));
  }
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (in_string) {
      if (c == '\\') {
        out.append(raw, i, 2);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      if (AppendHtmlSafeByte(out, raw, i)) continue;
      if (static_cast<unsigned char>(c) >= 0x80) {
        i += AppendRepaired(out, raw, i, "\\ufffd");
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonDouble(out_, v)) {
    if (error_.ok()) error_ = Error::New("json: unsupported value: " + FormatFloat(v));
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (json.empty()) {
    out_ += "null";
    return *this;
  }
  auto compact = CompactJson(json);
  if (!compact.ok()) {
    if (error_.ok()) error_ = compact.error();
    out_ += "null";
    return *this;
  }
  out_ += *compact;
  return *this;
}

JsonWriter& JsonWriter::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return Null();
    case Json::value_t::boolean: return Bool(v.get<bool>());
    case Json::value_t::number_integer: return Int(v.get<int64_t>());
    case Json::value_t::number_unsigned: return Uint(v.get<uint64_t>());
    case Json::value_t::number_float: return Double(v.get<double>());
    case Json::value_t::string: return String(v.get_ref<const std::string&>());
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case Json::value_t::object:
      // nlohmann's object is a std::map: already in ascending byte order.
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    case Json::value_t::binary: return Null();
  }
  return *this;
}

Result<std::string> JsonWriter::Finish() && {
  if (!error_.ok()) return error_;
  return std::move(out_);
}

// The offending byte as decoders show it: a byte above 0x7F as the Latin-1
// character of that value, so the message stays valid UTF-8.
Error JsonInvalidCharacter(char c) {
  std::string shown;
  const auto b = static_cast<unsigned char>(c);
  if (c == '\'') {
    shown = "\\'";
  } else if (b < 0x20 || b == 0x7F) {
    shown = {'\\', 'x', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
  } else {
    AppendRune(shown, static_cast<unsigned char>(c));
  }
  return Error::New("invalid character '" + shown + "' in JSON input");
}

Result<Json> ParseJson(std::string_view text, const Json::parser_callback_t& keep) {
  // The parser skips a byte-order mark; JSON text has none, and the raw
  // member reader (SplitObject) counts on the text starting with the value.
  if (text.starts_with("\xEF\xBB\xBF")) return JsonInvalidCharacter(text[0]);
  const TextScan scan = ScanText(text);
  if (scan.nul != std::string_view::npos) {
    // What stands before the NUL decides: its own fault, or else the NUL
    // where a value or the end of the text was to come.
    auto before = ParseJson(text.substr(0, scan.nul), keep);
    if (!before.ok() && before.error().message() != "unexpected end of JSON input") return before.error();
    return JsonInvalidCharacter('\0');
  }
  // Without a callback every value is kept, so deep text is refused before
  // parsing. With one only the values it keeps must be shallow: the parser
  // itself does not recurse, and a deep value the callback drops costs
  // nothing.
  if (scan.too_deep && !keep) return TooDeep();
  std::string repaired;
  if (scan.invalid_utf8) {
    repaired = RepairStrings(text);
    text = repaired;
  }
  bool kept_too_deep = false;
  Json::parser_callback_t bounded;
  if (scan.too_deep) bounded = DepthBounded(keep, kept_too_deep);
  try {
    Json parsed = Json::parse(text.begin(), text.end(), bounded ? bounded : keep);
    if (kept_too_deep) return TooDeep();
    return parsed;
  } catch (const Json::parse_error& e) {
    if (kept_too_deep) return TooDeep();
    size_t pos = e.byte > 0 ? e.byte - 1 : 0;
    // nlohmann reports the byte after the offending one for most errors.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r'))
      ++pos;
    if (pos >= text.size() || TrimSpace(text).empty()) return Error::New("unexpected end of JSON input");
    return JsonInvalidCharacter(text[pos]);
  } catch (const Json::exception& e) {
    return NumberOverflow(e);
  }
}

Result<Json> ParseFreeFormJson(std::string_view text) {
  // ParseJson bounds the nesting.
  auto as_free_form = [](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::value && parsed.is_number() && !parsed.is_number_float()) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  return ParseJson(text, as_free_form);
}

const Json* Member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), name)) return &i.value();
  }
  return nullptr;
}

Error UnmarshalError(const Json& v, std::string_view target) {
  return Error::New("json: cannot unmarshal " + std::string(JsonKind(v)) + " into " + std::string(target));
}

std::string_view JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::boolean: return "bool";
    default: return "null";
  }
}

Error JsonKindError(const Json& v, std::string_view field, std::string_view want) {
  return UnmarshalError(v, "field " + std::string(field) + " of type " + std::string(want));
}

Status ReadMember(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return JsonKindError(*v, name, "string");
  out = v->get<std::string>();
  return {};
}

Status ReadMember(const Json& obj, std::string_view name, bool& out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return JsonKindError(*v, name, "bool");
  out = v->get<bool>();
  return {};
}

Status ReadMember(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return JsonKindError(*v, name, "int64");
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return JsonKindError(*v, name, "int64");
}

Status ReadMember(const Json& obj, std::string_view name, int32_t& out) {
  int64_t wide = out;
  if (auto st = ReadMember(obj, name, wide); !st.ok()) return st;
  if (wide < INT32_MIN || wide > INT32_MAX) return JsonKindError(*Member(obj, name), name, "int32");
  out = static_cast<int32_t>(wide);
  return {};
}

Status ReadMember(const Json& obj, std::string_view name, double& out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return JsonKindError(*v, name, "float64");
  out = v->get<double>();
  return {};
}

Status ReadMember(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return JsonKindError(*v, name, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return JsonKindError(e, name, "string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

namespace {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index just past the JSON value starting at i (text already
// known to be valid JSON).
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return i;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipValue(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

Result<std::vector<RawMember>> SplitObject(std::string_view text) {
  auto object = ParseObject(text);
  if (!object.ok()) return object.error();
  return std::move(object->members);
}

Result<RawObject> ParseObject(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return RawObject{};  // null decodes to an object without members
  if (!parsed->is_object()) {
    return UnmarshalError(*parsed, "object");
  }
  RawObject out{std::move(*parsed), {}};
  std::vector<RawMember>& members = out.members;
  size_t i = SkipSpace(text, 0) + 1;  // past '{'
  while (true) {
    i = SkipSpace(text, i);
    if (text[i] == '}') break;
    if (text[i] == ',') {
      i = SkipSpace(text, i + 1);
    }
    size_t key_end = SkipValue(text, i);
    // Through the reader, so a name that is not UTF-8 reads as the value's
    // member name does.
    std::string name = ParseJson(text.substr(i, key_end - i))->get<std::string>();
    i = SkipSpace(text, key_end) + 1;  // past ':'
    i = SkipSpace(text, i);
    size_t value_end = SkipValue(text, i);
    members.push_back({std::move(name), text.substr(i, value_end - i)});
    i = value_end;
  }
  return out;
}

std::optional<std::string_view> FindRaw(const std::vector<RawMember>& members, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& m : members) {
    if (m.name == name) found = m.value;
  }
  if (found) return found;
  for (const auto& m : members) {
    if (EqualFold(m.name, name)) found = m.value;
  }
  return found;
}

}  // namespace orvel::base
