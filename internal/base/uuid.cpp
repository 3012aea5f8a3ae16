/*
 * Creates UUIDs from the kernel's getrandom source and converts them to and from text. RandomBytes
 * fills a buffer, NewRandom takes 16 such bytes, and NewV4 stamps the version and variant bits on
 * them. String and Parse move between the 16 bytes and hexadecimal text; Parse first reduces each
 * accepted outer form to the hyphenated 36 characters.
 */
#include "internal/base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/text.h"

namespace orvel::base {

void RandomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped; an
    // interruption by a signal is retried.
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing sound can be done
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

Uuid Uuid::NewRandom() {
  std::array<uint8_t, 16> b;
  RandomBytes(b.data(), b.size());
  return Uuid(b);
}

Uuid Uuid::NewV4() {
  Uuid u = NewRandom();
  // The high nibble of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
  // the variant; in text that is '4' at index 14 and one of 8, 9, a, b at index 19.
  u.bytes_[6] = static_cast<uint8_t>((u.bytes_[6] & 0x0F) | 0x40);
  u.bytes_[8] = static_cast<uint8_t>((u.bytes_[8] & 0x3F) | 0x80);
  return u;
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes_[i] >> 4];
    out += kHexDigits[bytes_[i] & 0xF];
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view text) {
  std::string_view s = text;
  switch (s.size()) {
    case 36: break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return Error::New("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 45:
      // The prefix is matched in any case.
      if (ToLower(s.substr(0, 9)) != "urn:uuid:") {
        return Error::New("invalid urn prefix: " + Quote(s.substr(0, 9)));
      }
      s = s.substr(9);
      break;
    case 32: {
      std::array<uint8_t, 16> b{};
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]);
        int lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Error::New("invalid UUID format");
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return Uuid(b);
    }
    // The length reported is that of the whole input, before braces or prefix are stripped.
    default: return Error::New("invalid UUID length: " + std::to_string(text.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Error::New("invalid UUID format");
  std::array<uint8_t, 16> b{};
  // Where each byte's two digits start in the 36-character form, skipping the hyphens at 8, 13, 18
  // and 23.
  static constexpr size_t kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[kPos[i]]);
    int lo = HexValue(s[kPos[i] + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid UUID format");
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

std::string NewUUID() { return Uuid::NewV4().String(); }

}  // namespace orvel::base
