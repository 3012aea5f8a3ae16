#include "internal/storage/postgres/values.h"

#include <arpa/inet.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"

namespace orvel::postgres {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// PostgreSQL's numeric, which holds jsonb's numbers: an exponent within
// ±1000, at most 131072 digits before the point and 16383 after it. (The
// JSON reader refuses a number beyond a double already.)
constexpr int64_t kMaxExponent = 1000;
constexpr int64_t kMaxWeight = 131072;
constexpr int64_t kMaxScale = 16383;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the number at `t[i]` (valid JSON), moving `i` past it; false when
// numeric cannot hold it.
bool NumberFits(std::string_view t, size_t& i) {
  if (t[i] == '-') ++i;
  int64_t int_digits = 0;
  bool leading_zero = t[i] == '0';
  while (i < t.size() && IsDigit(t[i])) ++int_digits, ++i;
  if (leading_zero) int_digits = 0;
  int64_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++frac_digits, ++i;
  }
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    while (i < t.size() && IsDigit(t[i])) {
      if (exponent <= kMaxExponent) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (exponent > kMaxExponent) return false;
    if (negative) exponent = -exponent;
  }
  return int_digits + exponent <= kMaxWeight && frac_digits - exponent <= kMaxScale;
}

// True when jsonb takes `t`, known to be valid JSON in valid UTF-8, as it
// is: no string holds U+0000, every number fits numeric, and nesting stays
// within what the system's JSON reader takes.
bool JsonbTakes(std::string_view t) {
  int depth = 0;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"';) {
        if (t[i] != '\\') {
          ++i;
        } else if (i + 1 < t.size() && t[i + 1] == 'u') {
          if (t.substr(i + 2, 4) == "0000") return false;
          i += 6;
        } else {
          i += 2;
        }
      }
      ++i;
    } else if (c == '-' || IsDigit(c)) {
      if (!NumberFits(t, i)) return false;
    } else {
      if (c == '[' || c == '{') {
        if (++depth > base::kMaxJsonDepth) return false;
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
    }
  }
  return true;
}

bool ParsesAs(int family, const std::string& s) {
  unsigned char buf[16];
  return inet_pton(family, s.c_str(), buf) == 1;
}

}  // namespace

const base::Error& ErrNotUUID() {
  static const base::Error err = base::Error::New("not a UUID");
  return err;
}

base::Result<std::string> UuidText(std::string_view field, std::string_view value) {
  auto id = base::Uuid::Parse(value);
  if (id.ok()) return id->String();
  constexpr size_t kNamedUpTo = 64;
  const std::string named =
      value.size() <= kNamedUpTo ? " " + base::Quote(value) : " of " + std::to_string(value.size()) + " bytes";
  return base::Error::WithCause(std::string(field) + named + " is not a UUID", ErrNotUUID());
}

std::string StorableText(std::string_view s) {
  if (s.find('\0') == std::string_view::npos && base::FirstInvalidUTF8(s) == std::string_view::npos) {
    return std::string(s);
  }
  std::string valid = base::ToValidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c == '\0') {
      out += kReplacement;
    } else {
      out += c;
    }
  }
  return out;
}

std::string StorableJson(std::string_view text) {
  std::string valid = StorableText(text);
  if (nlohmann::json::accept(valid) && JsonbTakes(valid)) return valid;
  std::string out;
  base::AppendJsonString(out, valid);
  return out;
}

bool IsIPLiteral(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  std::string address(s);
  std::string prefix;
  if (auto slash = address.find('/'); slash != std::string::npos) {
    prefix = address.substr(slash + 1);
    address.resize(slash);
    if (prefix.empty() || prefix.size() > 3) return false;
    for (char c : prefix) {
      if (!IsDigit(c)) return false;
    }
  }
  int max_prefix = 0;
  if (ParsesAs(AF_INET, address)) {
    max_prefix = 32;
  } else if (ParsesAs(AF_INET6, address)) {
    max_prefix = 128;
  } else {
    return false;
  }
  return prefix.empty() || std::stoi(prefix) <= max_prefix;
}

}  // namespace orvel::postgres
