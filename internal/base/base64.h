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

// The URL-safe alphabet ("-" and "_") without padding (RFC 4648 section 5),
// as JSON Web Tokens and keys use it.
std::string Base64URLEncode(std::string_view bytes);
// Decodes the unpadded URL-safe form; padding, line breaks and the standard
// alphabet's "+" and "/" are refused like any other foreign character.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace orvel::base
