// What one client message may carry: the sizes the gRPC services check
// before anything is stored or kept. No real client comes near them; they
// keep a careless or hostile local program from making the daemon hold
// values of megabytes (a 3 MB tool name became a graph label that slowed
// every later call). The README's "Limits" paragraph lists them.
//
//   what                                         limit                   past it
//   an identifier or a name (tenant, agent,      kMaxNameBytes           InvalidArgument naming the field
//     session, server, event, tool, method,
//     host, label, rule, audit action ...)
//   a free text of an event or an approval       kMaxTextBytes           InvalidArgument naming the field
//     (a verdict's reasons, a decision's notes)
//   a free text of a process report              kMaxTextBytes           cut there, between two characters
//     (executable, host name, signals ...; the
//     command line masked first)
//   an approval's raw payload                    kMaxApprovalPayloadBytes  InvalidArgument
//   an approval's time-out                       kMaxApprovalTimeout     the expiry is set there (the
//                                                                          answer's expires_at says so)
//   pending approvals of one tenant              kMaxPendingApprovals    ResourceExhausted
//   open WatchDecision streams of one tenant     MaxOpenWatches          ResourceExhausted
//     (of requests known nowhere: all together)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/redact/cut.h"

namespace orvel::controlplane {

inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kMaxTextBytes = redact::kMaxKeptTextBytes;

inline constexpr size_t kMaxApprovalPayloadBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kMaxApprovalTimeout = std::chrono::hours(24);
inline constexpr int64_t kMaxPendingApprovals = 1000;

// The WatchDecision streams one tenant may hold open at once: 256, or a
// quarter of the gRPC port's connection cap when that is fewer (at least
// 1), so that one program's watches cannot take every place.
inline constexpr size_t kMaxOpenWatches = 256;
inline constexpr size_t MaxOpenWatches(size_t max_connections) {
  const size_t quarter = max_connections / 4;
  return quarter == 0 ? 1 : (quarter < kMaxOpenWatches ? quarter : kMaxOpenWatches);
}

}  // namespace orvel::controlplane
