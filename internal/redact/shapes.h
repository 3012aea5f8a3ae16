// Published token shapes (mask.h), found by position whatever their name:
// the scan of token shapes, and what the other scans ask of them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/redact/edits.h"

namespace orvel::redact {

// A Slack webhook's secret path, after its host.
inline constexpr std::string_view kSlackHook = "hooks.slack.com/services/";

// Where the path of a Slack webhook that starts at `from`, after
// kSlackHook, ends; `from` when it has none. A run of more than `slashes`
// "/" ends it.
size_t SlackHookEnd(std::string_view text, size_t from, size_t slashes);

// True when a token of a published shape stands anywhere in `word`, read as
// the token shapes' scan reads it; a word longer than `reach` is taken to
// hold one.
bool HoldsToken(std::string_view word, size_t reach);

// The token shapes of `t` in one scan from left to right, each with what
// stands in its place.
std::vector<Edit> FindShapes(std::string_view t, size_t reach);

// Where the run of name characters and "/" that holds the byte before
// `at` starts (`at` when that byte is neither): the token shapes decide
// within such runs.
size_t RunStart(std::string_view t, size_t at);

}  // namespace orvel::redact
