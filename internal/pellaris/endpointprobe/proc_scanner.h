// The Linux process scanner: every process under /proc, of which the ones
// the signature table recognises are returned.
//
//   auto scanner = endpointprobe::NewProcScanner();
//   auto procs = scanner->Scan(ctx);  // host_os "linux"
//
// For each process: pid, parent pid and start time from "stat", the
// executable's base name from the "exe" link (the command name from "stat"
// when the link cannot be read, as for other users' processes), the command
// line with its arguments joined by blanks (at most kMaxCmdlineBytes, cut
// between two characters; a longer one masked before it is cut) and
// the same arguments apart, and the parent's
// executable name ("." when the parent is not listed). Names and command
// lines are bytes to the system:
// each byte that is not UTF-8 becomes U+FFFD. No connections. Processes
// that have ended (zombies not yet reaped by their parent), or that end or
// deny access during the scan, are skipped without a message. Two passes keep only names in memory for the
// whole table; command lines are read one at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/pellaris/endpointprobe/probe.h"
#include "internal/redact/mask.h"

namespace orvel::endpointprobe {

// Longer command lines are cut there (enough for any signature, and a
// bound on a scan's memory), after they have been masked (redact/mask.h)
// from their first kMaxCmdlineBytes + redact::kMaxLookAhead bytes, so that
// a cut never leaves the beginning of a secret.
inline constexpr size_t kMaxCmdlineBytes = 64 * 1024;

// How far a command line is read: what masking reads to keep
// kMaxCmdlineBytes of it (redact::kMaxLookAhead past them) and the tail of
// a character; the rest is never read, however long the line (reading a
// process's 1 MiB of arguments costs a scan about 10 ms). A line longer
// loses the argument that the reading stops in.
inline constexpr size_t kMaxReadCmdlineBytes = kMaxCmdlineBytes + redact::kMaxLookAhead + 3;

// `root` is the proc folder (tests point it at a fixture).
std::unique_ptr<OSScanner> NewProcScanner(std::string root = "/proc");

}  // namespace orvel::endpointprobe
