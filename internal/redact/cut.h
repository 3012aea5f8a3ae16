// What is kept of a text the machine gives (a process's command line, its
// executable's path, a host name): at most kMaxKeptTextBytes, cut between
// two characters, never inside one. The agent keeps its reports so, and the
// daemon keeps so what any reporter sent it. A command line is masked
// (mask.h) before it is cut, from its first kMaxKeptTextBytes +
// kMaxLookAhead bytes alone, so that a line of any length costs the same;
// what is kept is always a start of what masking the whole line gives, so
// a cut never leaves part of a secret the whole text would have hidden.
//
//   redact::KeptCommandLine("aider --api-key sk-abc")  // "aider --api-key [REDACTED]"
//   redact::KeptText(executable)                       // at most 4 KiB
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::redact {

// Enough to tell one run of a tool from another, and small enough that a
// report of many processes stays far from gRPC's message limit.
inline constexpr size_t kMaxKeptTextBytes = 4 * 1024;

// The command line masked, then cut to kMaxKeptTextBytes; bytes that are
// not UTF-8 become U+FFFD. Shorter than the whole line's masking cut so
// only where a value hidden near the cut runs on past what is read
// (MaskCommandLinePrefix).
std::string KeptCommandLine(std::string_view cmdline);

// The text cut to kMaxKeptTextBytes; bytes that are not UTF-8 become U+FFFD.
std::string KeptText(std::string_view text);

}  // namespace orvel::redact
