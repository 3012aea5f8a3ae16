/*
 * Turns YAML, JSON, TOML and dotenv text into one Json tree whose top level must be a mapping.
 * YAML goes through the project's reader and is converted node by node, with every scalar kept as
 * text. TOML is parsed by toml++ and keeps its typed scalars. Dotenv lines are split here, and
 * their dotted keys are built into nested mappings. ReadConfigFile picks the parser from the
 * file's extension before reading, so an unsupported type fails without opening the file.
 */
#include "internal/config/source.h"

#include <toml++/toml.h>

#include <memory>
#include <sstream>
#include <string>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/yaml/reader.h"

namespace orvel::config {

namespace {

using base::Error;
using base::Json;
using base::Result;
using base::Status;

// Shared by YAML and JSON. The message names the format and the kind found, for example "json: the
// top level is array, not a mapping".
Status RequireMapping(const Json& top, std::string_view format) {
  if (top.is_object()) return {};
  return Error::New(std::string(format) + ": the top level is " + std::string(base::JsonKind(top)) + ", not a mapping");
}

// ---- YAML ----

// The reader has bounded the tree's depth and size, aliases included.
Result<Json> ConvertYAML(const YAML::Node& node) {
  // Undefined and Null both become JSON null. Only at the top level does ParseYAMLConfig turn that
  // null into an empty mapping.
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Json(nullptr);
    case YAML::NodeType::Scalar: return Json(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) {
        auto v = ConvertYAML(item);
        if (!v.ok()) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) {
        // A complex key, such as a sequence, cannot become a JSON object key, so it is refused.
        // The +1 turns the mark's line into the 1-based line shown in the message.
        if (!kv.first.IsScalar()) {
          return Error::New("yaml: line " + std::to_string(kv.first.Mark().line + 1) + ": mapping key is not a scalar");
        }
        auto v = ConvertYAML(kv.second);
        if (!v.ok()) return v;
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return Json(nullptr);
}

// ---- TOML ----

Json ConvertTOML(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Json out = Json::object();
    // A dotted table header like [control_plane.tls] arrives as a table inside a table, so it
    // becomes a nested object here.
    for (const auto& [key, value] : *table) out[std::string(key.str())] = ConvertTOML(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    Json out = Json::array();
    for (const auto& item : *array) out.push_back(ConvertTOML(item));
    return out;
  }
  if (const auto* s = node.as_string()) return Json(s->get());
  // Integers, floats and booleans keep their types, unlike YAML, where every scalar stays text.
  if (const auto* i = node.as_integer()) return Json(i->get());
  if (const auto* d = node.as_floating_point()) return Json(d->get());
  if (const auto* b = node.as_boolean()) return Json(b->get());
  // Dates and times keep their TOML text.
  std::ostringstream text;
  // visit calls the lambda with the node's concrete type. Streaming that node writes its TOML
  // spelling, so dates and times become that text.
  node.visit([&](const auto& v) { text << v; });
  return Json(text.str());
}

// ---- dotenv ----

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns are stripped too, so CRLF files read like LF files: "TENANT_ID=t-1\r" loses its
// \r.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value part of a line; `err` names what is wrong.
std::optional<std::string> DotenvValue(std::string_view v, std::string& err) {
  v = TrimBlanks(v);
  // An empty or all-blank value is the empty string, not an error: "database.url=" sets url to "".
  if (v.empty()) return std::string();
  std::string out;
  size_t end = 0;
  if (v[0] == '"') {
    size_t i = 1;
    for (; i < v.size() && v[i] != '"'; ++i) {
      // An escaped quote is consumed here and does not close the value. A backslash as the last
      // byte falls through as a plain byte, and the value then fails as unterminated.
      if (v[i] == '\\' && i + 1 < v.size()) {
        const char e = v[++i];
        // Escapes map by position in the two strings. An unknown escape such as \x keeps both the
        // backslash and the character.
        static constexpr std::string_view kEscapes = "nrt\"\\", kMeanings = "\n\r\t\"\\";
        if (size_t k = kEscapes.find(e); k != std::string_view::npos) {
          out += kMeanings[k];
        } else {
          out += '\\';
          out += e;
        }
        continue;
      }
      out += v[i];
    }
    if (i >= v.size()) {
      err = "unterminated double-quoted value";
      return std::nullopt;
    }
    end = i + 1;
  } else if (v[0] == '\'') {
    // Single quotes are literal: there are no escapes, and the next quote closes. So 'a \n # b'
    // keeps the backslash, the n and the #.
    size_t close = v.find('\'', 1);
    if (close == std::string_view::npos) {
      err = "unterminated single-quoted value";
      return std::nullopt;
    }
    out.assign(v.substr(1, close - 1));
    end = close + 1;
  } else {
    size_t cut = v.size();
    // A "#" starts a comment only after a blank: "debug # trailing" gives "debug", while "a#b"
    // stays whole. Starting at 1 also keeps a value that begins with "#".
    for (size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '#' && IsBlank(v[i - 1])) {
        cut = i;
        break;
      }
    }
    return std::string(TrimBlanks(v.substr(0, cut)));
  }
  // After a closing quote only blanks or a comment may follow: "\"x\" # c" is accepted, "\"x\" y"
  // is refused.
  std::string_view rest = TrimBlanks(v.substr(end));
  if (!rest.empty() && rest[0] != '#') {
    err = "unexpected text after the closing quote";
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<Json> ParseYAMLConfig(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root.ok()) return root.error();
  auto top = ConvertYAML(*root);
  if (!top.ok()) return top;
  // A document that is empty, holds only comments or is just "~" converts to null and is read as
  // an empty mapping.
  if (top->is_null()) return Json::object();
  if (Status s = RequireMapping(*top, "yaml"); !s.ok()) return s.error();
  return top;
}

Result<Json> ParseJSONConfig(std::string_view text) {
  auto top = base::ParseJson(text);
  if (!top.ok()) return Error::Wrap(top.error(), "json");
  if (Status s = RequireMapping(*top, "json"); !s.ok()) return s.error();
  return top;
}

Result<Json> ParseTOMLConfig(std::string_view text) {
  try {
    // toml++ reports bad input by throwing parse_error, caught below. A parsed TOML document is
    // always a table, so RequireMapping is not needed here.
    toml::table table = toml::parse(text);
    return ConvertTOML(table);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error::New("toml: line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
                      std::string(e.description()));
  }
}

Result<Json> ParseDotenvConfig(std::string_view text) {
  Json top = Json::object();
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    // The last line may lack a newline. Then nl is npos, substr takes the rest, and the prefix
    // removal below consumes the whole remainder.
    size_t nl = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Comment lines are recognised after trimming, so an indented "# x" is skipped too. line_no
    // has already counted the line, which keeps later line numbers right.
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string& what) {
      return Error::New("dotenv: line " + std::to_string(line_no) + ": " + what);
    };
    // Only "export" followed by a space or tab is a prefix, so a key such as export_x is left
    // alone.
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = TrimBlanks(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected KEY=VALUE");
    // Keys are lower-cased, so Control_Plane.TLS.Enabled and control_plane.tls.enabled reach the
    // same node. A later line with the same key replaces the value, so tenant_id given twice keeps
    // the second.
    std::string key = base::ToLower(TrimBlanks(line.substr(0, eq)));
    if (key.empty()) return fail("missing key before \"=\"");
    std::string why;
    auto value = DotenvValue(line.substr(eq + 1), why);
    if (!value) return fail(why);

    // "a.b.c" becomes nested mappings.
    Json* node = &top;
    std::string_view rest = key;
    // Walks one dotted part at a time, so "a.b.c" sets top[a][b][c]. An empty part ("a..b", or a
    // leading or trailing dot) is refused.
    for (;;) {
      size_t dot = rest.find('.');
      std::string part(rest.substr(0, dot));
      if (part.empty()) return fail("empty part in key " + base::Quote(key));
      if (dot == std::string_view::npos) {
        auto it = node->find(part);
        // A leaf may not replace a mapping made by an earlier, longer key ("a.b=1" then "a=2").
        // Below, a longer key may not pass through an existing leaf ("a=1" then "a.b=2").
        if (it != node->end() && it->is_object()) return fail("key " + base::Quote(key) + " also names a mapping");
        (*node)[part] = *value;
        break;
      }
      // operator[] inserts null for a new part, and that null becomes a mapping. An existing
      // mapping is reused, so sibling keys share their parent.
      Json& child = (*node)[part];
      if (child.is_null()) child = Json::object();
      if (!child.is_object()) return fail("key " + base::Quote(key) + " lies under a key that holds a value");
      node = &child;
      rest.remove_prefix(dot + 1);
    }
  }
  return top;
}

Result<Json> ReadConfigFile(std::string_view path) {
  std::string p(path);
  // Only the last dot of the last path component counts: "dir.d/file" has no extension, and
  // "x.tar.yaml" is YAML.
  size_t slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? std::string() : base::ToLower(name.substr(dot + 1));

  Result<Json> (*parse)(std::string_view) = nullptr;
  if (ext == "yaml" || ext == "yml")
    parse = ParseYAMLConfig;
  else if (ext == "json")
    parse = ParseJSONConfig;
  else if (ext == "toml")
    parse = ParseTOMLConfig;
  else if (ext == "env" || ext == "dotenv")
    parse = ParseDotenvConfig;
  else
    return Error::New("unsupported config type " + base::Quote(ext));

  // Read errors pass through as they are, without a format prefix.
  auto data = base::ReadFile(p);
  if (!data.ok()) return data.error();
  return parse(*data);
}

}  // namespace orvel::config
