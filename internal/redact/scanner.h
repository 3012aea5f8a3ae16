// The scan of names: the values that names, URLs, SQL and the programs of
// the program table give, found in one reading from left to right
// (mask.h).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/redact/chars.h"

namespace orvel::redact {

using Span = std::pair<size_t, size_t>;

struct NamesFound {
  std::vector<Span> values;  // [from, to) to hide, in the order of the text, apart
  // Where the text stops being decided from settled text alone by the
  // look-aheads that read on unbounded; npos: nowhere.
  size_t unsettled_from = npos;
};

// The values to hide in `text`, made of arguments: each argument ends at
// its entry of `ends` and is followed by one separating byte that reads as
// a blank (a line is one argument; `args` when the arguments are a
// process's own). A look ahead that decides whether a byte is hidden reads
// at most `reach` bytes past it. `settled`: how much of `text` is what
// masking the whole would read there, when it was read only in part; npos
// when whole.
NamesFound FindNames(std::string_view text, const std::vector<size_t>& ends, bool args, size_t reach, size_t settled);

}  // namespace orvel::redact
