// The check of a URL-valued setting.
#pragma once

#include <string_view>

#include "internal/base/result.h"

namespace orvel::config {

// Parses `raw` as a URL reference (absolute, or relative such as a bare word
// or a path) and reports only what the parser refuses: control characters,
// an empty scheme before ":", a colon in the first segment of a relative
// path, a bad "%" escape, a bad host or port, bad characters in the user
// part. The error reads `parse "<raw>": <reason>` (the fragment is left out
// of the quoted text unless the fragment itself is at fault).
base::Status ParseURLReference(std::string_view raw);

}  // namespace orvel::config
