// Text forms used by the system's messages: quoted strings, numbers,
// durations, and Unicode-aware case and white-space handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvel::base {

// A signed span of time in nanoseconds.
using Duration = std::chrono::nanoseconds;

// The lowercase hexadecimal digits, indexed by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The quoted form of a text: double quotes, backslash escapes, printable
// Unicode kept as is, other code points escaped, invalid bytes as \xXX.
std::string Quote(std::string_view s);

// A float in its shortest exact digits, in exponent form ("1e+06",
// "1.234567e+06", "1e-05") when the decimal exponent is < -4 or >= 6.
std::string FormatFloat(double v);

// Parses a decimal float: a leading sign, and "Inf", "Infinity" (either
// signed) and "NaN" (unsigned) in any case are accepted; hexadecimal forms
// are not. Overflow is an error.
Result<double> ParseFloat(std::string_view s);

// Parses a signed decimal integer (leading "+" or "-" allowed).
Result<int64_t> ParseInt(std::string_view s);

// "1h0m0s", "1m30s", "1.5s", "300ms", "2µs", "0s".
std::string FormatDuration(Duration d);

// A sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional leading sign.
Result<Duration> ParseDuration(std::string_view s);

// Per-code-point simple lower-casing; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// Per-code-point simple upper-casing; invalid bytes become U+FFFD.
std::string ToUpper(std::string_view s);

// Case-insensitive equality under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// True for letters, marks, numbers, punctuation and symbols of Unicode and
// the ASCII space; false for other spaces, control, format, private-use and
// unassigned code points.
bool IsPrint(char32_t r);

// True for Unicode white space (as U+0020, U+00A0, U+2028).
bool IsSpace(char32_t r);

// Decodes one UTF-8 code point at the start of `s`. Returns the code point
// and its length in bytes; an invalid or empty sequence yields U+FFFD with
// length 1 (0 for empty input).
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// The offset of the first byte that does not belong to a valid UTF-8
// sequence; npos when the whole text is valid.
size_t FirstInvalidUTF8(std::string_view s);

// The text with each byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD, as text from the operating system must be before it
// goes where UTF-8 is required (a protobuf string, JSON). The result is cut
// to at most `max_bytes` bytes between two characters, never inside one.
std::string ToValidUTF8(std::string_view s, size_t max_bytes = std::string_view::npos);

// Appends the UTF-8 encoding of `r` (U+FFFD for an invalid code point).
void AppendRune(std::string& out, char32_t r);

}  // namespace orvel::base
