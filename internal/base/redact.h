// Hiding secrets in connection strings before they reach an error or a log.
//
// Passwords are found by position in the structure of the text (the
// password of a URL's user information, the value of a "password"
// parameter), never by searching a message for the password's text: a
// short password would otherwise mangle every word it occurs in, and a
// fragment the parser echoes in another form would slip through.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::base {

// What stands in for a hidden secret.
inline constexpr std::string_view kRedacted = "xxxxx";

// A span [first, second) of a text.
using Span = std::pair<size_t, size_t>;

// Where the password of a URL's user information is. Malformed URLs are read
// the cautious way: when a password holds a character that would end the
// host part ('/', '?', '#'), everything from the user's colon up to the last
// '@' counts as the password.
std::optional<Span> FindURLPassword(std::string_view url);

// Every password of a connection string, in order: the URL password above,
// and the value of each "password" parameter (any letter case) of a URL's
// query or of the key=value form (quoted or not).
std::vector<Span> FindPasswords(std::string_view conn);

// The text with each password found by FindPasswords replaced by "xxxxx"
// ("redis://user:xxxxx@host:6379/0", "host=h password=xxxxx"). Text
// without a password comes back unchanged.
std::string RedactURL(std::string_view conn);

// A parser's message about input that holds a password: every double-quoted
// part (where parsers echo the input) becomes "xxxxx", since any of them may
// be a piece of the password.
std::string HideQuotedEcho(std::string_view message);
// The same, except that a quoted part holding the whole of `input` (in its
// quoted form, as "parse %q" writes it) shows the input with its passwords
// hidden (RedactURL).
std::string HideQuotedEcho(std::string_view message, std::string_view input);

// The message with each double-quoted part that is exactly one of `secrets`
// replaced by "xxxxx"; the rest stays as it is.
std::string HideQuotedSecrets(std::string_view message, const std::vector<std::string>& secrets);

}  // namespace orvel::base
