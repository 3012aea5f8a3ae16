#include "internal/base/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <limits>

#include <unicode/uchar.h>

#include "internal/base/floatfmt.h"

namespace orvel::base {
namespace {

// The C.UTF-8 locale gives per-code-point simple case mappings and
// classification without touching the process locale.
locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK | LC_NUMERIC_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Utf8Locale()));
}

}  // namespace

// By Unicode's general categories, not the C library's locale tables, which
// call format and private-use characters printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

namespace {

template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    AppendRune(out, f(r));
    s.remove_prefix(n);
  }
  return out;
}

std::string SyntaxError(std::string_view fn, std::string_view s, std::string_view what) {
  return "strconv." + std::string(fn) + ": parsing " + Quote(s) + ": " + std::string(what);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto c = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(b0 & 0x1F) << 6 | c(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = static_cast<char32_t>(b0 & 0x0F) << 12 | c(1) << 6 | c(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    return {0xFFFD, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = static_cast<char32_t>(b0 & 0x07) << 18 | c(1) << 12 | c(2) << 6 | c(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

size_t FirstInvalidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == 0xFFFD && n == 1) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string ToValidUTF8(std::string_view s, size_t max_bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(s.size(), max_bytes));
  size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII in one append.
    size_t ascii = i;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      const size_t take = std::min(ascii - i, max_bytes - out.size());
      out.append(s, i, take);
      i += take;
      if (i < ascii) break;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    const bool invalid = r == 0xFFFD && n == 1;
    const size_t len = invalid ? kReplacement.size() : n;
    if (len > max_bytes - out.size()) break;
    if (invalid) {
      out.append(kReplacement);
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1 && !(s.size() >= 3 && s.substr(0, 3) == "\xEF\xBF\xBD")) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, n);
    s.remove_prefix(n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out += raw;
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHexDigits[r >> 4];
            out += kHexDigits[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHexDigits[(r >> shift) & 0xF];
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  ShortestDigits d = ShortestDecimal(v);
  const int exp = d.point - 1;
  if (exp < -4 || exp >= 6) return LayoutExponent(d, /*min_exp_digits=*/2);
  return LayoutFixed(d);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-' || IsSpace(static_cast<unsigned char>(body[0]))) {
    return Error::New(SyntaxError("ParseFloat", s, "invalid syntax"));
  }
  std::string lower = ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // NaN has no sign; strtod would also take hexadecimal forms and "nan(...)".
  if (lower == "nan" && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  if (lower.find_first_of("inx") != std::string::npos) {
    return Error::New(SyntaxError("ParseFloat", s, "invalid syntax"));
  }
  std::string buf(body);
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(buf.c_str(), &end, Utf8Locale());
  if (end != buf.c_str() + buf.size() || end == buf.c_str()) {
    return Error::New(SyntaxError("ParseFloat", s, "invalid syntax"));
  }
  if (errno == ERANGE && std::isinf(v)) {
    return Error::New(SyntaxError("ParseFloat", s, "value out of range"));
  }
  return neg ? -v : v;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+') return Error::New(SyntaxError("ParseInt", s, "invalid syntax"));
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Error::New(SyntaxError("ParseInt", s, "value out of range"));
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) {
    return Error::New(SyntaxError("ParseInt", s, "invalid syntax"));
  }
  return v;
}

namespace {

// Writes the fraction of v / 10^prec into the tail of out (built backwards),
// omitting trailing zeros and the point when the fraction is zero.
uint64_t AppendFractionReversed(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void AppendIntReversed(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;
  std::string rev;  // built from the end
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    rev += 's';
    if (u < 1000ULL) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = AppendFractionReversed(rev, u, prec);
    AppendIntReversed(rev, u);
  } else {
    rev += 's';
    u = AppendFractionReversed(rev, u, 9);
    AppendIntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      AppendIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        AppendIntReversed(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kLimit = 1ULL << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    for (; k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9'); ++k) {
    }
    if (k == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1000000;
    else if (unit_text == "s")
      unit = 1000000000ULL;
    else if (unit_text == "m")
      unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h")
      unit = 3600ULL * 1000000000ULL;
    else
      return Error::New("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  return MapRunes(s, LowerRune);
}

std::string ToUpper(std::string_view s) { return MapRunes(s, UpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    a.remove_prefix(na);
    b.remove_prefix(nb);
    if (ra == rb) continue;
    if (LowerRune(ra) == LowerRune(rb) || UpperRune(ra) == UpperRune(rb)) continue;
    return false;
  }
  return a.empty() && b.empty();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = DecodeRune(s.substr(start));
    if (start + n != s.size() || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace orvel::base
