// The endpoint inventory: the AI-tool processes that endpoint agents report,
// one row per process incarnation.
//
// A row is keyed by (tenant, host, pid, first-seen time), so a process whose
// identifier the operating system reuses later gets a row of its own. The
// control plane stores each accepted report, lists and counts a tenant's rows
// and ages out the stale ones every cycle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace orvel::endpointinventory {

// How an AI-tool process is judged. New processes are shadow agents unless
// the report says otherwise; an operator's later change is never overwritten
// by a report.
using Classification = std::string;
inline constexpr std::string_view kClassificationEnterpriseManaged = "enterprise_managed";
inline constexpr std::string_view kClassificationShadowAgent = "shadow_agent";
inline constexpr std::string_view kClassificationSuspicious = "suspicious";
inline constexpr std::string_view kClassificationMalicious = "malicious";

// One network peer of a process. JSON: remote_host, remote_port, protocol.
struct Endpoint {
  std::string remote_host;
  int32_t remote_port = 0;
  std::string protocol;

  void WriteJson(base::JsonWriter& w) const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One process as an agent reports it.
struct ReportedProcess {
  int32_t pid = 0;
  int32_t ppid = 0;
  std::string executable;
  std::string cmdline;
  std::string parent_executable;
  std::vector<std::string> detection_signals;
  std::vector<Endpoint> established_endpoints;
  base::Time first_seen;
  base::Time last_seen;
  Classification classification_hint;  // empty: none given
};

// One host's report: its whole active set.
struct Report {
  std::string tenant_id;
  std::string host_id;
  std::string host_name;
  std::string host_os;  // "linux", "darwin" or "windows"
  std::vector<ReportedProcess> processes;
};

// One stored row.
struct AgentProcess {
  std::string id;
  std::string tenant_id;
  std::string host_id;
  std::string host_name;
  std::string host_os;
  int32_t pid = 0;
  int32_t ppid = 0;
  std::string executable;
  std::string cmdline;
  std::string parent_executable;
  std::vector<std::string> detection_signals;
  std::vector<Endpoint> established_endpoints;
  Classification classification;
  base::Time first_seen_at;  // the zero time when the stored text is not a time
  base::Time last_seen_at;

  friend bool operator==(const AgentProcess&, const AgentProcess&) = default;
};

class Store {
 public:
  virtual ~Store();

  // Deletes every row, of every tenant, last seen more than `threshold` ago;
  // the number deleted.
  virtual base::Result<int64_t> AgeOut(const base::Context& ctx, base::Duration threshold) = 0;
  // The number of the tenant's rows, whatever their last-seen time.
  virtual base::Result<int64_t> CountActive(const base::Context& ctx, std::string_view tenant) = 0;
  // The tenant's rows last seen at or after `since`, newest first, at most 1000.
  virtual base::Result<std::vector<AgentProcess>> ListActiveByTenant(const base::Context& ctx, std::string_view tenant,
                                                                     base::Time since) = 0;
  // Stores every process of the report, or none of them.
  virtual base::Status UpsertReport(const base::Context& ctx, const Report& report) = 0;
};

}  // namespace orvel::endpointinventory
