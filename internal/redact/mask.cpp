#include "internal/redact/mask.h"

#include <algorithm>
#include <utility>

#include "internal/redact/blocks.h"
#include "internal/redact/chars.h"
#include "internal/redact/edits.h"
#include "internal/redact/reach.h"
#include "internal/redact/scanner.h"
#include "internal/redact/shapes.h"
#include "internal/redact/steps.h"
#include "internal/redact/vocabulary.h"

// Masking is three scans over the text, each in a file of its own: key
// blocks (blocks.h), names and what programs take (scanner.h, with the
// vocabulary of names in vocabulary.h and the program table in
// programs.h), then token shapes (shapes.h).

namespace orvel::redact {
namespace {

// `settled` less a scan's reach: the bytes whose fate that scan decides
// from settled text alone.
size_t Before(size_t settled, size_t reach) {
  if (settled == npos) return npos;
  return settled > reach ? settled - reach : 0;
}

// Makes a scan's `edits` in `t`, moving the arguments' ends with them.
// `decided` is how much of the text the scan read decides from settled
// text alone (npos when all was read): what it becomes is settled, a
// replacement that begins there whole.
void Apply(Text& t, const std::vector<Edit>& edits, size_t decided) {
  size_t image = npos;
  auto settle = [&](size_t out_at) {
    if (image == npos) image = out_at;
  };
  if (edits.empty()) {
    if (decided != npos) t.settled = decided;
    return;
  }
  std::string out;
  out.reserve(t.text.size());
  std::vector<size_t> ends;
  ends.reserve(t.ends.size());
  size_t copied = 0;
  size_t e = 0;
  for (const Edit& edit : edits) {
    for (; e < t.ends.size() && t.ends[e] <= edit.from; ++e) ends.push_back(out.size() + t.ends[e] - copied);
    if (decided != npos && edit.from >= decided) settle(out.size() + decided - copied);
    out.append(t.text, copied, edit.from - copied);
    out += edit.with;
    copied = edit.to;
    if (decided != npos && copied >= decided) settle(out.size());  // a replacement begun before counts whole
  }
  for (; e < t.ends.size(); ++e) ends.push_back(out.size() + t.ends[e] - copied);
  if (decided != npos) settle(out.size() + decided - copied);
  out.append(t.text, copied, npos);
  Steps(out.size() + 1);
  t.text = std::move(out);
  t.ends = std::move(ends);
  if (decided != npos) t.settled = image;
}

// ---- Masking.

// All three scans, in order.
void Mask(Text& t, bool args, size_t reach) {
  Apply(t, FindBlocks(t), Before(t.settled, kBlockReach));
  std::vector<Edit> names;
  const NamesFound found = FindNames(t.text, t.ends, args, reach, t.settled);
  names.reserve(found.values.size());
  for (const Span& s : found.values) names.push_back({s.first, s.second, kRedacted});
  Apply(t, names, std::min(Before(t.settled, reach), found.unsettled_from));
  const size_t decided =
      t.settled == npos ? npos : std::max(Before(t.settled, ShapeReach(reach)), RunStart(t.text, t.settled));
  Apply(t, FindShapes(t.text, reach), decided);
}

// The arguments joined by one blank each, at most `read` bytes of them
// (npos: all); settled at `read` when some were left unread.
Text Joined(const std::vector<std::string>& args, size_t read) {
  Text t;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      if (t.text.size() >= read) {
        t.settled = read;
        break;
      }
      t.text += ' ';
    }
    const size_t room = read - t.text.size();
    if (args[i].size() > room) {
      t.text.append(args[i], 0, room);
      t.ends.push_back(t.text.size());
      t.settled = read;
      break;
    }
    t.text += args[i];
    t.ends.push_back(t.text.size());
  }
  Steps(t.text.size() + 1);
  if (t.ends.empty()) t.ends.push_back(0);
  return t;
}

// Where a text of `size` bytes is cut to keep at most `max` of them,
// between two characters.
size_t CharacterCut(std::string_view text, size_t max) {
  if (max >= text.size()) return text.size();
  size_t cut = max;
  while (cut > 0 && max - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// How much of a masked text is kept: what is settled of it, at most `keep`
// bytes, cut between two characters.
size_t Kept(const Text& t, size_t keep) {
  return CharacterCut(t.text, std::min(t.settled == npos ? t.text.size() : t.settled, keep));
}

}  // namespace

std::vector<std::string> MaskArgumentsWithReach(std::vector<std::string> args, size_t keep, size_t reach) {
  if (args.empty()) return args;
  Text t = Joined(args, keep == npos ? npos : keep + ReadAhead(reach));
  args.clear();
  Mask(t, true, reach);
  const size_t kept = Kept(t, keep);
  const bool whole = t.settled == npos && kept == t.text.size();
  size_t start = 0;
  for (const size_t end : t.ends) {
    if (!whole && start >= kept) break;
    args.emplace_back(t.text, start, std::min(end, kept) - start);
    start = end + 1;
  }
  return args;
}

std::string MaskCommandLineWithReach(std::string_view cmdline, size_t keep, size_t reach) {
  const size_t read = keep == npos ? npos : keep + ReadAhead(reach);
  Text t{.text = std::string(cmdline.substr(0, read)), .ends = {}, .settled = read < cmdline.size() ? read : npos};
  t.ends.push_back(t.text.size());
  Mask(t, false, reach);
  t.text.resize(Kept(t, keep));
  return std::move(t.text);
}

std::vector<std::string> MaskArguments(std::vector<std::string> args) {
  return MaskArgumentsWithReach(std::move(args), npos, kScanReach);
}

std::string MaskCommandLine(std::string cmdline) {
  Text t{.text = std::move(cmdline), .ends = {}, .settled = npos};
  t.ends.push_back(t.text.size());
  Mask(t, false, kScanReach);
  return std::move(t.text);
}

std::string MaskCommandLinePrefix(std::string_view cmdline, size_t keep) {
  return MaskCommandLineWithReach(cmdline, keep, kScanReach);
}

std::vector<std::string> MaskArgumentsPrefix(std::vector<std::string> args, size_t keep) {
  return MaskArgumentsWithReach(std::move(args), keep, kScanReach);
}

std::string MaskQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  Steps(query.size() + 1);
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && IsQuerySecretName(DecodedQueryPart(param.substr(0, eq)))) {
      out += param.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

#ifdef ORVEL_REDACT_COUNT_STEPS
uint64_t MaskingSteps() { return steps_taken; }
#endif

}  // namespace orvel::redact
