// Hiding secrets in connection strings before they reach an error or a log.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::base {

// What stands in for a hidden secret.
inline constexpr std::string_view kRedacted = "xxxxx";

// The URL with the password of its user information replaced by "xxxxx"
// ("redis://user:xxxxx@host:6379/0"). Text without a password comes back
// unchanged. Malformed URLs are read the cautious way: when a password holds
// a character that would end the host part ('/', '?', '#'), everything from
// the user's colon up to the last '@' is hidden.
std::string RedactURL(std::string_view url);

// Where RedactURL finds the password: [first, second) of `url`.
std::optional<std::pair<size_t, size_t>> FindURLPassword(std::string_view url);

// `text` with every occurrence of each non-empty secret replaced by "xxxxx".
std::string ScrubSecrets(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace orvel::base
