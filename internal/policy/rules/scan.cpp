/*
 * Implements the secret scanner and the phrase sets. Both work in two stages. One RE2::Set pass
 * learns which entries occur at all, and the smallest reported index is then confirmed with a
 * direct search. When the set cannot decide, the search falls back to trying entries one by one.
 * The secret scanner is a single instance compiled on first use. A PhraseSet keeps a
 * case-sensitive set and, when every phrase is ASCII, a case-folding set as well.
 */
#include "internal/policy/rules/scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/base/text.h"
#include "internal/policy/rules/builtin.h"

namespace orvel::rules {
namespace {

// Turns off RE2's error logging, so failing patterns or sets do not write to the log.
re2::RE2::Options QuietOptions() {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The smallest index the set reports, or nullopt when nothing matched;
// `failed` is set when the set could not decide (out of memory).
std::optional<int> FirstOf(const re2::RE2::Set& set, std::string_view text, bool& failed) {
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo info{};
  failed = false;
  if (!set.Match(Piece(text), &hits, &info)) {
    // Match returns false both when nothing matched and when it failed; only the error kind tells
    // the two apart.
    failed = info.kind != re2::RE2::Set::kNoError;
    return std::nullopt;
  }
  // The hits are not in table order, so the minimum gives the first entry in table order.
  return *std::min_element(hits.begin(), hits.end());
}

}  // namespace

// ---- secrets ----

SecretScanner::SecretScanner() : set_(QuietOptions(), re2::RE2::UNANCHORED) {
  // Each pattern is compiled twice: once alone, so its groups can be captured, and once into the
  // set. Because they are added in table order, a set index equals the table position.
  for (const auto& p : SecretPatterns()) {
    patterns_.push_back(std::make_unique<re2::RE2>(Piece(p.pattern), QuietOptions()));
    set_.Add(Piece(p.pattern), nullptr);
  }
  set_.Compile();
}

// A function-local static, built on the first call; C++ makes that first build thread-safe.
const SecretScanner& SecretScanner::Get() {
  static const SecretScanner scanner;
  return scanner;
}

std::optional<SecretHit> SecretScanner::Probe(size_t index, std::string_view text) const {
  const re2::RE2& re = *patterns_[index];
  re2::StringPiece sub[2];
  // At most two groups are captured: the whole match and the first group, which holds the secret
  // characters.
  const int groups = std::min(re.NumberOfCapturingGroups() + 1, 2);
  if (!re.Match(Piece(text), 0, text.size(), re2::RE2::UNANCHORED, sub, groups)) return std::nullopt;
  SecretHit hit;
  hit.index = index;
  hit.name = SecretPatterns()[index].name;
  hit.match = std::string_view(sub[0].data(), sub[0].size());
  // A first group that did not take part in the match has null data, and the secret stays empty.
  if (groups == 2 && sub[1].data() != nullptr) hit.secret = std::string_view(sub[1].data(), sub[1].size());
  return hit;
}

std::optional<SecretHit> SecretScanner::Find(std::string_view text) const {
  bool failed = false;
  size_t from = 0;
  if (auto first = FirstOf(set_, text, failed)) {
    from = static_cast<size_t>(*first);
    if (auto hit = Probe(from, text)) return hit;
  } else if (!failed) {
    return std::nullopt;
  }
  // The set could not decide: try the patterns one by one.
  for (size_t i = from; i < patterns_.size(); ++i) {
    if (auto hit = Probe(i, text)) return hit;
  }
  return std::nullopt;
}

// The secret is a view into the match, so its offset comes from pointer difference. Example: match
// "key=abcdef1234567" with the secret at offset 4 masks to "key=" plus 13 stars (17 bytes). That
// is then shortened to "key=**...***".
std::string SecretScanner::Evidence(const SecretHit& hit) {
  std::string shown(hit.match);
  if (!hit.secret.empty()) {
    const size_t at = static_cast<size_t>(hit.secret.data() - hit.match.data());
    std::fill_n(shown.begin() + static_cast<std::ptrdiff_t>(at), hit.secret.size(), '*');
  }
  if (shown.size() > 12) shown = shown.substr(0, 6) + "..." + shown.substr(shown.size() - 3);
  return "secret pattern " + base::Quote(hit.name) + " matched: " + base::Quote(shown);
}

// ---- phrases ----

bool IsASCII(std::string_view text) {
  // The bytes are ORed in 8-byte words, so any byte with its high bit set leaves that bit in
  // `any`. memcpy avoids unaligned loads.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any |= word;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

namespace {

// Phrases are added as literals, so regex characters in them match themselves. The result is null
// for an empty list or on any add or compile failure, and callers then fall back to plain search.
std::unique_ptr<re2::RE2::Set> LiteralSet(const std::vector<std::string>& phrases, bool fold) {
  if (phrases.empty()) return nullptr;
  re2::RE2::Options opts = QuietOptions();
  opts.set_literal(true);
  opts.set_case_sensitive(!fold);
  auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
  for (const auto& p : phrases) {
    if (set->Add(Piece(p), nullptr) < 0) return nullptr;
  }
  if (!set->Compile()) return nullptr;
  return set;
}

}  // namespace

PhraseSet::PhraseSet(std::string name, std::vector<std::string> phrases)
    : name_(std::move(name)), phrases_(std::move(phrases)) {
  set_ = LiteralSet(phrases_, false);
  // Folding case differs from lower-casing only outside ASCII (the Kelvin
  // sign folds to k, the long s to s), so the folding set serves only when
  // both the phrases and the text are ASCII.
  if (std::all_of(phrases_.begin(), phrases_.end(), [](const std::string& p) { return IsASCII(p); })) {
    fold_set_ = LiteralSet(phrases_, true);
  }
}

// When the set is null or failed, every phrase is searched from the start. When the set reports no
// match, the result is null without a scan. Otherwise the scan starts at the smallest reported
// index.
const std::string* PhraseSet::Find(std::string_view lowered) const {
  size_t from = 0;
  if (set_ != nullptr) {
    bool failed = false;
    auto first = FirstOf(*set_, lowered, failed);
    if (!failed) {
      if (!first) return nullptr;
      from = static_cast<size_t>(*first);
    }
  }
  for (size_t i = from; i < phrases_.size(); ++i) {
    if (lowered.find(phrases_[i]) != std::string_view::npos) return &phrases_[i];
  }
  return nullptr;
}

const std::string* PhraseSet::FindInASCII(std::string_view ascii) const {
  if (fold_set_ == nullptr) return nullptr;
  bool failed = false;
  auto first = FirstOf(*fold_set_, ascii, failed);
  // When the folding set fails, the text is lowered into a copy and searched with Find.
  if (failed) return Find(base::ToLower(ascii));
  if (!first) return nullptr;
  return &phrases_[static_cast<size_t>(*first)];
}

}  // namespace orvel::rules
