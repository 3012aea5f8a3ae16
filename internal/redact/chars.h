// The bytes of a text as masking reads them: classes of characters,
// comparison in any case, and the invisible separators that stand for a
// blank.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "internal/redact/steps.h"

namespace orvel::redact {

inline constexpr size_t npos = std::string_view::npos;

inline bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(char c) { return IsLower(c) || IsUpper(c) || IsDigit(c); }
inline char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower[i]) return false;
  }
  return true;
}

inline bool StartsLower(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && EqualLower(text.substr(0, lower.size()), lower);
}

// True when `text` ends in `lower`, in any case.
inline bool EndsLower(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && EqualLower(text.substr(text.size() - lower.size()), lower);
}

// True when `word`, in any case, is one of `words`.
template <size_t N>
inline bool OneOf(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return w.size() == word.size() && EqualLower(word, w); });
}

// A NUL separates a process's arguments (/proc/<pid>/cmdline) as a blank
// separates words: a line given with its NULs is read as one joined by
// blanks, and keeps them.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}
inline bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t' || c == '\0'; }
inline bool IsNameChar(char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '-'; }
inline bool IsQuote(char c) { return c == '"' || c == '\''; }
inline bool IsTokenChar(char c) { return IsAlnum(c) || std::string_view("-._~+/=").find(c) != npos; }

// The length of the invisible separator at `i` (U+00A0, U+200B to U+200D,
// U+2060, U+FEFF), or 0.
inline size_t InvisibleAt(std::string_view t, size_t i, size_t limit) {
  auto is = [&](std::string_view seq) { return limit - i >= seq.size() && t.substr(i, seq.size()) == seq; };
  if (i >= limit || (t[i] != '\xc2' && t[i] != '\xe2' && t[i] != '\xef')) return 0;
  Steps(1);
  if (is("\xc2\xa0")) return 2;
  for (std::string_view seq : {"\xe2\x80\x8b", "\xe2\x80\x8c", "\xe2\x80\x8d", "\xe2\x81\xa0", "\xef\xbb\xbf"}) {
    if (is(seq)) return 3;
  }
  return 0;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace orvel::redact
