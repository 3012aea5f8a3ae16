// A text being masked, and the replacements each scan makes in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/redact/chars.h"

namespace orvel::redact {

// A replacement a scan makes: [from, to) of the text it reads becomes
// `with`. A scan's replacements are in the order of the text, apart, and
// none holds the byte that ends an argument.
struct Edit {
  size_t from;
  size_t to;
  std::string_view with;
};

// A text being masked: arguments joined by one byte each (a line is one
// argument), and how much of it is what masking the whole text would give
// at this point: `settled` bytes when only a start of the text was read,
// npos when all of it was.
struct Text {
  std::string text;
  std::vector<size_t> ends;
  size_t settled = npos;
};

}  // namespace orvel::redact
