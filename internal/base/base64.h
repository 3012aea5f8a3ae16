// Standard base64 (RFC 4648, with "=" padding): the JSON form of byte
// strings.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvel::base {

// The padded standard base64 form of `bytes`.
std::string Base64Encode(std::string_view bytes);

// Decodes padded standard base64. Line breaks ("\r", "\n") are skipped;
// anything else outside the alphabet, or missing padding, fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orvel::base
