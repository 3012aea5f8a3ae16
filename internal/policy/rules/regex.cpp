/*
 * Thin RE2 helpers for the rule engine: they compile a pattern into a shared immutable regex,
 * escape literal text, and find the first match anywhere in a text.
 */
#include "internal/policy/rules/regex.h"

namespace orvel::rules {

base::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern) {
  re2::RE2::Options opts;
  // RE2 does not log bad patterns; their error text is returned to the caller instead.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return base::Error::New(re->error());
  return re;
}

std::string QuoteMeta(std::string_view literal) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(literal.size() + 8);
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool FindLeftmost(const re2::RE2& re, std::string_view text, std::string_view* match) {
  re2::StringPiece found;
  // The single capture slot receives the whole match, as a view into `text`.
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &found, 1)) {
    return false;
  }
  *match = std::string_view(found.data(), found.size());
  return true;
}

}  // namespace orvel::rules
