/*
 * Stores endpoint agent-process reports in the SQLite table agent_processes and reads them back.
 * UpsertReport checks the report, then writes each process in one transaction. Rows are keyed by
 * tenant, host, pid and first-seen time, so a later report of the same incarnation updates the row
 * in place. ListActiveByTenant and AgeOut compare last-seen times through time_key, so texts with
 * different fraction lengths or formats compare as instants. List columns are stored as JSON text
 * and decoded strictly on read.
 */
#include "internal/endpointinventory/sqlite_store.h"

#include <cstdint>
#include <string>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/storage/sqlite/stored_time.h"
#include "internal/storage/sqlite/timekey.h"

namespace orvel::endpointinventory {

using base::Error;
using base::Result;
using base::Status;

namespace {

// On a conflicting key only ppid, cmdline, parent_executable, the two JSON lists and last_seen_at
// are replaced. The id, host_name, host_os, executable and classification stay as first inserted.
constexpr std::string_view kUpsert =
    "INSERT INTO agent_processes (id, tenant_id, host_id, host_name, host_os, pid, ppid, executable, cmdline, "
    "parent_executable, detection_signals, established_endpoints, classification, first_seen_at, last_seen_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (tenant_id, host_id, pid, first_seen_at) DO UPDATE SET "
    "ppid = excluded.ppid, cmdline = excluded.cmdline, parent_executable = excluded.parent_executable, "
    "detection_signals = excluded.detection_signals, established_endpoints = excluded.established_endpoints, "
    "last_seen_at = excluded.last_seen_at";

// Rows come back newest first and are capped at 1000. The `since` bound is inclusive.
constexpr std::string_view kListActive =
    "SELECT id, tenant_id, host_id, host_name, host_os, pid, ppid, executable, cmdline, parent_executable, "
    "detection_signals, established_endpoints, classification, first_seen_at, last_seen_at "
    "FROM agent_processes WHERE tenant_id = ? AND time_key(last_seen_at) >= ? "
    "ORDER BY time_key(last_seen_at) DESC LIMIT 1000";

// This deletion has no tenant filter, so a single call ages out rows of every tenant.
constexpr std::string_view kAgeOut = "DELETE FROM agent_processes WHERE time_key(last_seen_at) < ?";

// There is no time filter here: every row of the tenant is counted, however old.
constexpr std::string_view kCount = "SELECT COUNT(*) FROM agent_processes WHERE tenant_id = ?";

// Every error from this file carries the same prefix. The two-argument form wraps the cause, so
// the cause's message follows the step name.
Error Fail(std::string_view what) { return Error::New("endpoint_inventory sqlite: " + std::string(what)); }
Error Fail(std::string_view step, const Error& cause) {
  return Error::Wrap(cause, "endpoint_inventory sqlite: " + std::string(step));
}

// Produces the "cannot unmarshal <kind> into value of type <want>" message that callers and tests
// match on.
Error KindError(const base::Json& v, std::string_view want) {
  return base::UnmarshalError(v, "value of type " + std::string(want));
}

// JSON null (or an empty column) gives an empty list.
Status DecodeSignals(std::string_view text, std::vector<std::string>& out) {
  // An empty column and the JSON text null both leave `out` untouched. Any other non-array value
  // is an error.
  if (text.empty()) return {};
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (j->is_null()) return {};
  if (!j->is_array()) return KindError(*j, "[]string");
  out.reserve(j->size());
  for (const base::Json& e : *j) {
    // A null element becomes an empty string rather than an error. Numbers, objects and other
    // non-string elements fail the whole decode.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return KindError(e, "string");
    }
  }
  return {};
}

Status DecodeEndpoints(std::string_view text, std::vector<Endpoint>& out) {
  // The same rules as DecodeSignals apply at the list level: empty text or JSON null gives no
  // endpoints.
  if (text.empty()) return {};
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (j->is_null()) return {};
  if (!j->is_array()) return KindError(*j, "[]Endpoint");
  out.reserve(j->size());
  for (const base::Json& e : *j) {
    Endpoint ep;
    // A null element is kept as a default Endpoint, so the list keeps its positions. Any
    // non-object element fails.
    if (!e.is_null()) {
      if (!e.is_object()) return KindError(e, "Endpoint");
      // The first member that fails to read ends the decode with that member's error.
      if (auto st = base::ReadMember(e, "remote_host", ep.remote_host); !st.ok()) return st;
      if (auto st = base::ReadMember(e, "remote_port", ep.remote_port); !st.ok()) return st;
      if (auto st = base::ReadMember(e, "protocol", ep.protocol); !st.ok()) return st;
    }
    out.push_back(std::move(ep));
  }
  return {};
}

// Reads a 32-bit process identifier column.
Status ReadPid(const sqlite::Rows& rows, int col, std::string_view name, int32_t& out) {
  // The column is read as 64-bit and checked before narrowing. For example, 4294967296 is rejected
  // instead of being truncated.
  const int64_t v = rows.Int64(col);
  if (v < INT32_MIN || v > INT32_MAX) {
    return Error::New(std::string(name) + " " + std::to_string(v) + " out of range for int32");
  }
  out = static_cast<int32_t>(v);
  return {};
}

// The match is case-sensitive: "Windows" and "" are rejected just like "freebsd".
bool SupportedHostOS(std::string_view os) { return os == "linux" || os == "darwin" || os == "windows"; }

}  // namespace

Status SQLiteStore::UpsertReport(const base::Context& ctx, const Report& report) {
  // This runs before any check, so an empty report succeeds even with an empty tenant_id or
  // host_id.
  if (report.processes.empty()) return {};
  if (report.tenant_id.empty()) return Fail("tenant_id required");
  if (report.host_id.empty()) return Fail("host_id required");
  // All checks happen before the transaction begins, so a rejected report never touches the
  // database.
  if (!SupportedHostOS(report.host_os)) {
    return Fail("unsupported host_os " + base::Quote(report.host_os) + " (linux|darwin|windows)");
  }

  auto tx = db_.Begin(ctx);
  if (!tx.ok()) return Fail("begin tx", tx.error());
  // Leaving early drops the transaction, which rolls it back.
  for (const ReportedProcess& p : report.processes) {
    // An empty signal list is stored as the JSON text null, which DecodeSignals reads back as
    // empty.
    std::string signals = "null";
    if (!p.detection_signals.empty()) {
      auto encoded = base::ToJson(p.detection_signals);
      if (!encoded.ok()) return Fail("marshal signals", encoded.error());
      signals = std::move(*encoded);
    }
    // Endpoints are always encoded, so an empty list is stored as "[]".
    auto endpoints = base::ToJson(p.established_endpoints);
    if (!endpoints.ok()) return Fail("marshal endpoints", endpoints.error());
    // The hint only matters on insert. Classification is not in the conflict update, so a later
    // hint never overrides a stored or operator-set value.
    const std::string_view classification =
        p.classification_hint.empty() ? kClassificationShadowAgent : std::string_view(p.classification_hint);

    // A fresh UUID is generated on every call but only used when the row is new. On conflict the
    // existing id is kept.
    auto res = tx->Exec(kUpsert, base::NewUUID(), report.tenant_id, report.host_id, report.host_name, report.host_os,
                        p.pid, p.ppid, p.executable, p.cmdline, p.parent_executable, signals, *endpoints,
                        classification, sqlite::TimeText(p.first_seen), sqlite::TimeText(p.last_seen));
    // Putting the pid in the message identifies which process, such as a constraint failure, broke
    // the report. The early return abandons the earlier processes' writes together with this one.
    if (!res.ok()) return Fail("upsert pid=" + std::to_string(p.pid), res.error());
  }
  // Nothing from the report is visible until this commit succeeds.
  if (auto st = tx->Commit(); !st.ok()) return Fail("commit", st.error());
  return {};
}

Result<std::vector<AgentProcess>> SQLiteStore::ListActiveByTenant(const base::Context& ctx, std::string_view tenant,
                                                                  base::Time since) {
  // Turning `since` into a time key lets the query compare it as an instant against last_seen_at
  // in any stored format.
  auto rows = db_.Query(ctx, kListActive, tenant, sqlite::TimeKey(since));
  if (!rows.ok()) return Fail("list active", rows.error());
  std::vector<AgentProcess> out;
  // Any scan or decode failure returns at once, and the rows read so far are discarded.
  while (rows->Next()) {
    AgentProcess p;
    p.id = rows->Text(0);
    p.tenant_id = rows->Text(1);
    p.host_id = rows->Text(2);
    p.host_name = rows->Text(3);
    p.host_os = rows->Text(4);
    if (auto st = ReadPid(*rows, 5, "pid", p.pid); !st.ok()) return Fail("scan", st.error());
    if (auto st = ReadPid(*rows, 6, "ppid", p.ppid); !st.ok()) return Fail("scan", st.error());
    p.executable = rows->Text(7);
    p.cmdline = rows->Text(8);
    p.parent_executable = rows->Text(9);
    if (auto st = DecodeSignals(rows->TextView(10), p.detection_signals); !st.ok()) {
      return Fail("unmarshal signals", st.error());
    }
    if (auto st = DecodeEndpoints(rows->TextView(11), p.established_endpoints); !st.ok()) {
      return Fail("unmarshal endpoints", st.error());
    }
    p.classification = rows->Text(12);
    // An unreadable time text becomes the zero time and does not fail the row.
    p.first_seen_at = sqlite::ReadTime(rows->TextView(13));
    p.last_seen_at = sqlite::ReadTime(rows->TextView(14));
    out.push_back(std::move(p));
  }
  // Next() also returns false on a read error, so the error is checked after the loop to tell a
  // failure from the end of the rows.
  if (!rows->Err().ok()) return Fail("rows", rows->Err());
  return out;
}

Result<int64_t> SQLiteStore::AgeOut(const base::Context& ctx, base::Duration threshold) {
  // A zero or negative threshold would put the cut-off at or after now and delete fresh rows, so
  // it is refused.
  if (threshold.count() <= 0) return Fail("age-out threshold must be > 0");
  // For example, now 09:17:21.5 with a 60 s threshold gives a cut-off of 09:16:21.5. A row last
  // seen exactly then is kept, and a row one nanosecond earlier is deleted.
  const std::string cutoff = sqlite::TimeKey(clock_.Now().Add(-threshold));
  auto res = db_.Exec(ctx, kAgeOut, cutoff);
  if (!res.ok()) return Fail("age-out", res.error());
  // The number of deleted rows across all tenants.
  return res->rows_affected;
}

Result<int64_t> SQLiteStore::CountActive(const base::Context& ctx, std::string_view tenant) {
  auto row = db_.QueryRow(ctx, kCount, tenant);
  if (!row.ok()) return Fail("count", row.error());
  return row->Int64(0);
}

// Builds the store only. Nothing is read or written until a method is called.
std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle& db, const base::Clock& clock) {
  return std::make_unique<SQLiteStore>(db, clock);
}

}  // namespace orvel::endpointinventory
