// UUIDs: version 4 from the system's cryptographic random source, and parsing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvel::base {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version 4 (variant 10) UUID.
  static Uuid NewV4();
  // 16 random bytes without version or variant bits.
  static Uuid NewRandom();

  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case, the same
  // in braces or after "urn:uuid:", and 32 hexadecimal digits.
  static Result<Uuid> Parse(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool IsNil() const;
  int Version() const { return bytes_[6] >> 4; }

  // Lower-case 8-4-4-4-12 form.
  std::string String() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A new version 4 UUID in text form.
std::string NewUUID();

// Fills `out` from the cryptographic random source.
void RandomBytes(uint8_t* out, size_t n);

}  // namespace orvel::base
