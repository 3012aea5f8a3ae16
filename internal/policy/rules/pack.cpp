/*
 * Turns YAML rule-pack text into validated Rule records. ParsePack takes the parsed document's
 * `rules` sequence and gives each item a fresh Decoder, which types scalars with Resolve and
 * collects every decode error instead of stopping at the first. Items that decode cleanly get
 * source "yaml" and go to ValidateRule, which also receives whether scope.methods and
 * scope.directions were written at all, since decoding alone turns an absent list and an empty one
 * into the same value. Valid rules are kept in pack order, and every item's problems go into one
 * error. LoadPack reads the file and hands the text to ParsePack.
 */
#include "internal/policy/rules/pack.h"

#include <cmath>
#include <limits>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/yaml/reader.h"

namespace orvel::rules {
namespace {

// ---- scalar typing ----
//
// yaml-cpp leaves every scalar as text; plain scalars are typed here by the
// YAML 1.2 core schema, so that integers stay integers, floats are floats and
// true/false are booleans, while quoted scalars stay texts.

enum class Kind { kNull, kBool, kInt, kFloat, kStr, kSeq, kMap };

// The result of Resolve. Only the field that matches `kind` means anything; a default Scalar reads
// as null.
struct Scalar {
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Drops underscores, reads an optional sign and a base prefix, then accumulates digits in unsigned
// form. For example "0x1_0" gives base 16 and the value 16, and "010" is read as octal 8.
bool ParseYamlInt(std::string_view text, int64_t& out) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  if (s.empty()) return false;
  size_t pos = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    pos = 1;
  }
  int base = 10;
  // Needs at least two characters after the sign, so a lone "0" stays decimal.
  if (s.size() > pos + 1 && s[pos] == '0') {
    char p = s[pos + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      pos += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      pos += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      pos += 2;
    } else {
      base = 8;
      pos += 1;
    }
  }
  // A sign or prefix with no digits after it, such as "0x" or "-", is not an integer.
  if (pos >= s.size()) return false;
  uint64_t v = 0;
  for (size_t k = pos; k < s.size(); ++k) {
    char c = s[k];
    // Characters that are not hex digits map to 99, which is at least any base, so they are
    // rejected.
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return false;
    // Refuses the digit when v*base+d would pass the uint64 maximum.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The negative side allows one more (2^63), so "-9223372036854775808" parses; 0 - v then wraps
  // to INT64_MIN.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Accepts the YAML special spellings for infinity and NaN, then only plain decimal forms such as
// "1.", ".5" or "1e308", so base::ParseFloat never sees any other text.
bool ParseYamlFloat(std::string_view s, double& out) {
  static const re2::RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kFloat)) return false;
  auto v = base::ParseFloat(s);
  if (!v.ok()) return false;
  out = *v;
  return true;
}

bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Types a node by the core schema. Plain scalars carry yaml-cpp's "?" tag, and explicit "!!x" tags
// arrive with the full prefix. The checks run in this order: null, bool, int, float, then string.
Scalar Resolve(const YAML::Node& n) {
  Scalar r;
  switch (n.Type()) {
    case YAML::NodeType::Sequence: r.kind = Kind::kSeq; return r;
    case YAML::NodeType::Map: r.kind = Kind::kMap; return r;
    case YAML::NodeType::Scalar: break;
    default: return r;
  }
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  std::string_view want;  // an explicit core tag, or empty for a plain scalar
  if (tag.starts_with(kTagPrefix)) {
    want = std::string_view(tag).substr(kTagPrefix.size());
  } else if (tag != "?") {
    r.kind = Kind::kStr;  // quoted, or a tag of no meaning here
    return r;
  }
  const bool plain = want.empty();
  if (want == "str") {
    r.kind = Kind::kStr;
    return r;
  }
  // A "!!null" tag only gives null when the text is a null spelling; anything else falls through
  // and ends as a string.
  if ((plain || want == "null") && IsNullText(s)) return r;
  if (plain || want == "bool") {
    if (s == "true" || s == "True" || s == "TRUE") {
      r.kind = Kind::kBool;
      r.b = true;
      return r;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      r.kind = Kind::kBool;
      return r;
    }
  }
  if ((plain || want == "int") && ParseYamlInt(s, r.i)) {
    r.kind = Kind::kInt;
    return r;
  }
  // An "!!int" tag also accepts float text, so "!!int 2.5" resolves to a float.
  if ((plain || want == "float" || want == "int") && ParseYamlFloat(s, r.f)) {
    r.kind = Kind::kFloat;
    return r;
  }
  r.kind = Kind::kStr;
  return r;
}

// Supplies the "!!kind" word used in decode error messages.
std::string_view KindTag(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kStr: return "str";
    case Kind::kSeq: return "seq";
    case Kind::kMap: return "map";
  }
  return "str";
}

// ---- decoding into the rule record ----

class Decoder {
 public:
  // One message per failed value; the decoding keeps going after a failure, so one item can report
  // several.
  std::vector<std::string> errors;

  void Fail(const YAML::Node& n, const Scalar& sc, std::string_view into) {
    std::string e =
        "line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal !!" + std::string(KindTag(sc.kind));
    if (n.IsScalar()) e += " `" + n.Scalar() + "`";
    e += " into " + std::string(into);
    errors.push_back(std::move(e));
  }

  // Any non-null scalar is kept as its raw text, so 5 or true become "5" or "true". Null clears
  // the output, and a sequence or mapping fails.
  void String(const YAML::Node& n, std::string& out) {
    if (n.IsScalar()) {
      if (Resolve(n).kind == Kind::kNull) {
        out.clear();
      } else {
        out = n.Scalar();
      }
      return;
    }
    if (n.IsNull()) {
      out.clear();
      return;
    }
    Fail(n, Resolve(n), "string");
  }

  // Null means false. Core-schema booleans are taken first, then the older yes/no/on/off
  // spellings.
  void Bool(const YAML::Node& n, bool& out) {
    Scalar sc = Resolve(n);
    if (sc.kind == Kind::kNull) {
      out = false;
      return;
    }
    if (sc.kind == Kind::kBool) {
      out = sc.b;
      return;
    }
    // Only untagged plain scalars reach here, so quoted "yes" or "true" fail as strings.
    if (n.IsScalar() && n.Tag() == "?") {  // the older spellings, for plain scalars only
      static constexpr std::string_view kYes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static constexpr std::string_view kNo[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
      for (auto w : kYes) {
        if (n.Scalar() == w) {
          out = true;
          return;
        }
      }
      for (auto w : kNo) {
        if (n.Scalar() == w) {
          out = false;
          return;
        }
      }
    }
    Fail(n, sc, "bool");
  }

  void Int64(const YAML::Node& n, int64_t& out) {
    Scalar sc = Resolve(n);
    switch (sc.kind) {
      case Kind::kNull: out = 0; return;
      case Kind::kInt: out = sc.i; return;
      case Kind::kFloat:
        // Keeps the bound under 2^63 (about 9.223e18) so the cast is defined; the cast truncates,
        // so 2.9 becomes 2.
        if (std::isfinite(sc.f) && sc.f >= -9.2e18 && sc.f <= 9.2e18) {
          out = static_cast<int64_t>(sc.f);
          return;
        }
        break;
      default: break;
    }
    Fail(n, sc, "int64");
  }

  // Null gives an empty list. Each element goes through String, so a nested list element records
  // an error and leaves an empty entry.
  void Strings(const YAML::Node& n, std::vector<std::string>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, Resolve(n), "[]string");
      return;
    }
    for (const auto& item : n) {
      out.emplace_back();
      String(item, out.back());
    }
  }

  // Builds JSON with the scalar types from Resolve. Mapping keys that are not scalars are written
  // as their dumped YAML text.
  base::Json Value(const YAML::Node& n) {
    Scalar sc = Resolve(n);
    switch (sc.kind) {
      case Kind::kNull: return nullptr;
      case Kind::kBool: return sc.b;
      case Kind::kInt: return sc.i;
      case Kind::kFloat: return sc.f;
      case Kind::kStr: return n.Scalar();
      case Kind::kSeq: {
        base::Json list = base::Json::array();
        for (const auto& item : n) list.push_back(Value(item));
        return list;
      }
      case Kind::kMap: {
        base::Json map = base::Json::object();
        for (const auto& kv : n) {
          std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
          map[key] = Value(kv.second);
        }
        return map;
      }
    }
    return nullptr;
  }

  // Calls `field(key, value)` for each entry of a mapping; null decodes to
  // nothing, anything else is refused as `type`.
  template <typename F>
  bool Fields(const YAML::Node& n, std::string_view type, F field) {
    // Keys that are not scalars are skipped without an error. Unknown keys reach `field`, and the
    // callers simply ignore them.
    if (n.IsNull()) return true;
    if (!n.IsMap()) {
      Fail(n, Resolve(n), type);
      return false;
    }
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      field(kv.first.Scalar(), kv.second);
    }
    return true;
  }

  void Scope(const YAML::Node& n, RuleScope& out) {
    Fields(n, "rules.RuleScope", [&](const std::string& key, const YAML::Node& v) {
      if (key == "methods") Strings(v, out.methods);
      if (key == "directions") Strings(v, out.directions);
      if (key == "server_ids") Strings(v, out.server_ids);
      if (key == "tenant_ids") Strings(v, out.tenant_ids);
    });
  }

  void ConditionRecord(const YAML::Node& n, Condition& out) {
    Fields(n, "rules.Condition", [&](const std::string& key, const YAML::Node& v) {
      if (key == "field") String(v, out.field);
      if (key == "op") String(v, out.op);
      if (key == "value") out.value = Value(v);
      if (key == "negate") Bool(v, out.negate);
    });
  }

  void Conditions(const YAML::Node& n, std::vector<Condition>& out, std::string_view type) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, Resolve(n), type);
      return;
    }
    for (const auto& item : n) {
      out.emplace_back();
      ConditionRecord(item, out.back());
    }
  }

  void AnyOf(const YAML::Node& n, std::vector<std::vector<Condition>>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, Resolve(n), "[][]rules.Condition");
      return;
    }
    for (const auto& item : n) {
      out.emplace_back();
      Conditions(item, out.back(), "[]rules.Condition");
    }
  }

  void Action(const YAML::Node& n, RuleAction& out) {
    Fields(n, "rules.RuleAction", [&](const std::string& key, const YAML::Node& v) {
      if (key == "decision") String(v, out.decision);
      // The YAML key is "fieldpath", so a "field_path" key is ignored.
      if (key == "redactions") Redactions(v, out.redactions);
      if (key == "annotations") Annotations(v, out.annotations);
    });
  }

  void Redactions(const YAML::Node& n, std::vector<types::Redaction>& out) {
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, Resolve(n), "[]types.Redaction");
      return;
    }
    for (const auto& item : n) {
      types::Redaction& r = out.emplace_back();
      Fields(item, "types.Redaction", [&](const std::string& key, const YAML::Node& v) {
        if (key == "fieldpath") String(v, r.field_path);
        if (key == "pattern") String(v, r.pattern);
        if (key == "replacement") String(v, r.replacement);
      });
    }
  }

  void Annotations(const YAML::Node& n, std::map<std::string, std::string>& out) {
    // Values go through String, so a number is kept as text; entries are added to `out` without
    // clearing it first.
    Fields(n, "map[string]string", [&](const std::string& key, const YAML::Node& v) { String(v, out[key]); });
  }

  // A rule item that is not a mapping fails as "rules.Rule", and its fields keep their defaults.
  void RuleRecord(const YAML::Node& n, Rule& out) {
    Fields(n, "rules.Rule", [&](const std::string& key, const YAML::Node& v) {
      if (key == "id") String(v, out.id);
      if (key == "name") String(v, out.name);
      if (key == "description") String(v, out.description);
      if (key == "enabled") Bool(v, out.enabled);
      if (key == "priority") Int64(v, out.priority);
      if (key == "scope") Scope(v, out.scope);
      if (key == "conditions") Conditions(v, out.conditions, "[]rules.Condition");
      if (key == "any_of") AnyOf(v, out.any_of);
      if (key == "action") Action(v, out.action);
      if (key == "severity") String(v, out.severity);
      if (key == "tags") Strings(v, out.tags);
      if (key == "source") String(v, out.source);
    });
  }
};

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The item's own identifier when it is a scalar that is not blank.
std::string ItemID(const YAML::Node& item) {
  if (!item.IsMap()) return {};
  const YAML::Node id = item["id"];
  if (!id.IsDefined() || !id.IsScalar() || Resolve(id).kind == Kind::kNull) return {};
  return id.Scalar();
}

// Checks only whether the key is present, so "methods: " with no value still counts as present.
bool ScopeHas(const YAML::Node& item, const char* key) {
  if (!item.IsMap()) return false;
  const YAML::Node scope = item["scope"];
  if (!scope.IsDefined() || !scope.IsMap()) return false;
  return scope[key].IsDefined();
}

}  // namespace

PackResult ParsePack(std::string_view text, const std::string& path, const EnvLookup& env) {
  PackResult out;
  auto doc = yaml::Parse(text);
  if (!doc.ok()) {
    out.error = base::Error::Wrap(doc.error(), "parse " + base::Quote(path));
    return out;
  }
  // A document that is not a mapping, or one without `rules`, gives no rules and no error.
  if (!doc->IsMap()) return out;
  const YAML::Node& top = *doc;
  const YAML::Node list = top["rules"];
  if (!list.IsDefined()) return out;
  // "rules:" with no value is null rather than a sequence, so it is an error.
  if (!list.IsSequence()) {
    out.error = base::Error::New("parse " + base::Quote(path) + ": rules must be a sequence");
    return out;
  }
  std::vector<std::string> problems;
  int index = 0;
  for (const auto& item : list) {
    // Each item gets a fresh Decoder, so one item's errors are never added to the next.
    Decoder d;
    Rule rule;
    d.RuleRecord(item, rule);
    if (!d.errors.empty()) {
      problems.push_back(RuleRef(ItemID(item), index) + ": decode: " + Join(d.errors, "; "));
    } else {
      // Replaces any decoded `source`, and does so before validation.
      rule.source = "yaml";
      auto found = ValidateRule(rule, index, ScopeHas(item, "methods"), ScopeHas(item, "directions"), env);
      if (found.empty()) {
        out.rules.push_back(std::move(rule));
      } else {
        problems.insert(problems.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      }
    }
    ++index;
  }
  if (!problems.empty()) {
    // Problems are joined one per line; only the first line carries the "validate" prefix.
    out.error = base::Error::New("validate " + base::Quote(path) + ": " + Join(problems, "\n"));
  }
  return out;
}

PackResult LoadPack(const std::string& path, const EnvLookup& env) {
  auto text = base::ReadFile(path);
  // A read failure returns no rules, only the wrapped error.
  if (!text.ok()) return PackResult{{}, base::Error::Wrap(text.error(), "read " + base::Quote(path))};
  return ParsePack(*text, path, env);
}

}  // namespace orvel::rules
