#include "internal/base/redact.h"

#include <algorithm>

namespace orvel::base {
namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::pair<size_t, size_t>> FindURLPassword(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  start += 3;
  std::string_view rest = url.substr(start);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::make_pair(start + colon + 1, start + at);
  }
  // No '@' in the host part. When one follows and what comes after the first
  // colon cannot be a port, the '@' ends a password holding a delimiter.
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || authority.empty() || authority.front() == '[') return std::nullopt;
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = authority.substr(colon + 1);
  if (!port.empty() && AllDigits(port)) return std::nullopt;
  return std::make_pair(start + colon + 1, start + at);
}

std::string RedactURL(std::string_view url) {
  auto span = FindURLPassword(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += kRedacted;
  out += url.substr(span->second);
  return out;
}

std::string ScrubSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + kRedacted.size())) {
      out.replace(pos, secret.size(), kRedacted);
    }
  }
  return out;
}

}  // namespace orvel::base
