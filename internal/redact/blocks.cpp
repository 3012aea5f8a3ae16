#include "internal/redact/blocks.h"

#include <memory>

#include <re2/re2.h>

#include "internal/gateway/redaction.h"
#include "internal/redact/steps.h"

namespace orvel::redact {
namespace {

constexpr std::string_view kPrivateKeyRedacted = "[PRIVATE_KEY_REDACTED]";
constexpr std::string_view kBlockStart = "-----BEGIN";

// A PEM private key block, read before the names, whose lines would
// otherwise be read as words: hidden whole; one that never ends, to the end
// of its argument. Its first line is known within kBlockReach bytes.
const RE2& PrivateKeyBlock() {
  static const std::unique_ptr<const RE2> re = gateway::CompileBytePattern(
      R"(-----BEGIN[A-Z0-9 ]{0,64}PRIVATE KEY-----(?s:.*?)(?:-----END[A-Z0-9 ]*PRIVATE KEY-----|\z))");
  return *re;
}

}  // namespace

std::vector<Edit> FindBlocks(const Text& t) {
  std::vector<Edit> edits;
  const std::string_view text = t.text;
  size_t start = 0;
  for (const size_t end : t.ends) {
    const std::string_view arg = text.substr(start, end - start);
    const size_t first = arg.find(kBlockStart);
    Steps((first == npos ? arg.size() : first) + 1);
    for (size_t pos = first; pos != npos && pos < arg.size();) {
      re2::StringPiece match;
      if (!PrivateKeyBlock().Match(arg, pos, arg.size(), RE2::UNANCHORED, &match, 1)) {
        Steps(arg.size() - pos);
        break;
      }
      const size_t from = static_cast<size_t>(match.data() - arg.data());
      const size_t to = from + match.size();
      Steps(to - pos + 1);
      edits.push_back({start + from, start + to, kPrivateKeyRedacted});
      pos = to;
    }
    start = end + 1;
  }
  return edits;
}

}  // namespace orvel::redact
