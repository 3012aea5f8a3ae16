// One-pass scanners over message text: the named secret patterns and the
// phrase sets. Each answers "the first entry in table order that occurs",
// with a single RE2::Set pass to learn which entries occur at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace orvel::rules {

struct SecretHit {
  size_t index = 0;         // position in the secret-pattern table
  std::string_view name;    // the pattern's name
  std::string_view match;   // the leftmost match of that pattern
  std::string_view secret;  // the secret characters within it; may be empty
};

class SecretScanner {
 public:
  // The scanner of the 21 secret patterns, compiled once.
  static const SecretScanner& Get();

  // The first pattern in table order that matches `text`, with its leftmost match.
  std::optional<SecretHit> Find(std::string_view text) const;

  // The evidence text of a hit: "secret pattern %q matched: %q" with the
  // secret characters masked and a text longer than 12 bytes shortened to
  // its first 6 bytes, "..." and its last 3 bytes.
  static std::string Evidence(const SecretHit& hit);

  // The RE2::Set of all patterns, for measuring a single scan.
  const re2::RE2::Set& set() const { return set_; }

 private:
  SecretScanner();

  std::optional<SecretHit> Probe(size_t index, std::string_view text) const;

  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  re2::RE2::Set set_;
};

// True when every byte of `text` is ASCII.
bool IsASCII(std::string_view text);

// A named list of lower-cased phrases, matched as substrings of lower-cased text.
class PhraseSet {
 public:
  PhraseSet(std::string name, std::vector<std::string> phrases);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& phrases() const { return phrases_; }

  // The first phrase in set order that `lowered` contains.
  const std::string* Find(std::string_view lowered) const;

  // The same for ASCII text that is not lower-cased: ASCII letters are
  // matched without regard to case, which for ASCII text is exactly the
  // search of the lower-cased text, without making that copy. Null when the
  // set cannot search this way (see CanFindInASCII).
  const std::string* FindInASCII(std::string_view ascii) const;
  bool CanFindInASCII() const { return fold_set_ != nullptr; }

 private:
  std::string name_;
  std::vector<std::string> phrases_;
  std::unique_ptr<re2::RE2::Set> set_;       // null when the set could not be built
  std::unique_ptr<re2::RE2::Set> fold_set_;  // case-insensitive; only for ASCII phrases
};

}  // namespace orvel::rules
