/*
 * Converts bytes to padded standard base64 and back, with the URL-safe unpadded form layered on
 * top by swapping characters. The encoder packs each three bytes into 24 bits and emits four 6-bit
 * indices into kAlphabet, padding a one- or two-byte tail with "=". The decoder first records the
 * positions of all characters except line breaks, so that every error reports an offset into the
 * original text, and then decodes groups of four. Base64URLDecode translates to the standard
 * alphabet, rejects characters that only the standard form may contain, re-pads, and hands the
 * result to Base64Decode.
 */
#include "internal/base/base64.h"

#include <array>
#include <cstdint>
#include <vector>

namespace orvel::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each byte; -1 outside the alphabet.
constexpr std::array<int8_t, 256> DecodeTable() {
  // Every entry starts at -1, so any byte outside the alphabet reads as negative, "=" included;
  // the decoder tests for "=" before it consults the table.
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

Error Illegal(size_t at) { return Error::New("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes; for example, 4 bytes reserve (4 + 2) /
  // 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // For "foo", v is 0x666F6F, which splits into 25, 38, 61 and 47, giving "Zm9v".
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // With one byte left over the result is two characters plus "=="; with two it is three
  // characters plus "=". For example, "f" becomes "Zg==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // The table is built once, at compile time.
  static constexpr std::array<int8_t, 256> kTable = DecodeTable();
  // The positions of the characters that count (line breaks are skipped).
  std::vector<size_t> at;
  at.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') at.push_back(i);
  }
  // A count that is not a multiple of four fails at the text's end; for example, "Zm9" fails at
  // byte 3.
  if (at.size() % 4 != 0) return Illegal(text.size());
  std::string out;
  out.reserve(at.size() / 4 * 3);
  for (size_t q = 0; q < at.size(); q += 4) {
    const bool last = q + 4 == at.size();
    uint32_t acc = 0;
    int data = 0;  // characters of this quantum before any padding
    for (; data < 4; ++data) {
      const char c = text[at[q + data]];
      if (c == '=') break;
      const int8_t v = kTable[static_cast<uint8_t>(c)];
      // The reported offset is the character's index in `text`, so skipped line breaks are still
      // counted.
      if (v < 0) return Illegal(at[q + data]);
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    if (data < 4) {
      // Padding: only in the last quantum, after at least two characters,
      // and filling the quantum.
      if (!last || data < 2) return Illegal(at[q + data]);
      for (int j = data; j < 4; ++j) {
        if (text[at[q + j]] != '=') return Illegal(at[q + j]);
      }
      // Aligns the bits as if four characters had been read; for example, two characters give 12
      // bits, which are shifted left by 12 to make 24.
      acc <<= 6 * (4 - data);
    }
    // Two data characters yield one byte, three yield two, and four yield three.
    out += static_cast<char>(acc >> 16);
    if (data >= 3) out += static_cast<char>((acc >> 8) & 0xff);
    if (data == 4) out += static_cast<char>(acc & 0xff);
  }
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  // Only the trailing padding is removed; the data characters are then mapped one for one.
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string standard;
  // The extra room is for the "=" characters added before the text is decoded.
  standard.reserve(text.size() + 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') {
      return Illegal(i);
    }
    standard += c;
  }
  // A leftover of one character carries only 6 bits and can never be valid; for example, "Zm9vY"
  // fails at byte 4.
  if (standard.size() % 4 == 1) return Illegal(text.size() - 1);
  while (standard.size() % 4 != 0) standard += '=';
  return Base64Decode(standard);
}

}  // namespace orvel::base
