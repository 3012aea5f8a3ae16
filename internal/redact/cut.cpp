#include "internal/redact/cut.h"

#include "internal/base/text.h"
#include "internal/redact/mask.h"

namespace orvel::redact {

std::string KeptCommandLine(std::string_view cmdline) {
  return base::ToValidUTF8(MaskCommandLinePrefix(cmdline, kMaxKeptTextBytes), kMaxKeptTextBytes);
}

std::string KeptText(std::string_view text) { return base::ToValidUTF8(text, kMaxKeptTextBytes); }

}  // namespace orvel::redact
