#include "internal/redact/cut.h"

#include <utility>

#include "internal/base/text.h"
#include "internal/redact/mask.h"

namespace orvel::redact {

std::string KeptCommandLine(std::string cmdline) {
  std::string masked = MaskCommandLine(std::move(cmdline));
  if (masked.size() <= kMaxKeptTextBytes) return masked;
  return base::ToValidUTF8(masked, kMaxKeptTextBytes);
}

std::string KeptText(std::string_view text) { return base::ToValidUTF8(text, kMaxKeptTextBytes); }

}  // namespace orvel::redact
