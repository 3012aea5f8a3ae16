// Regular expressions of the rule engine: RE2 syntax, leftmost-first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/base/result.h"

namespace orvel::rules {

// Compiles `pattern`; the error holds the engine's own text.
base::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern);

// Escapes the characters \.+*?()|[]{}^$ so that `literal` matches itself.
std::string QuoteMeta(std::string_view literal);

// The leftmost match of `re` in `text`, if any.
bool FindLeftmost(const re2::RE2& re, std::string_view text, std::string_view* match);

}  // namespace orvel::rules
