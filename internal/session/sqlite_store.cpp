/*
 * Reads and writes mcp::Session rows in the SQLite sessions table. Save turns a session into one
 * upsert whose seventeen positional parameters follow kSaveSQL's column list, and it merges only
 * the capabilities member into existing metadata. Load and LoadByExternalID share LoadOne, which
 * runs a single-row query and hands the row to SessionFromRow. SessionFromRow reads the columns by
 * position in the order of the shared column list, maps state texts, parses times and recovers
 * capabilities from the metadata JSON. A missing row is a successful empty result, not an error.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/json.h"
#include "internal/session/sqlite_store.h"
#include "internal/storage/sqlite/handle.h"
#include "internal/storage/sqlite/stored_time.h"

namespace orvel::session {

using sqlite::NullIfEmpty;

namespace {

// On a second save of the same session the first tenant, agent, external
// identifier and start time stay, and only the capabilities member of the
// metadata is replaced (a stored value that is not a JSON object is
// replaced whole).
constexpr std::string_view kSaveSQL = R"sql(
INSERT INTO sessions (id, tenant_id, agent_id, mcp_server_id, external_id, protocol_version,
                      client_name, client_version, server_name, server_version, transport, state,
                      quarantine_reason, quarantined_at, started_at, ended_at, metadata)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (id) DO UPDATE SET
  mcp_server_id = excluded.mcp_server_id,
  protocol_version = excluded.protocol_version,
  client_name = excluded.client_name,
  client_version = excluded.client_version,
  server_name = excluded.server_name,
  server_version = excluded.server_version,
  transport = excluded.transport,
  state = excluded.state,
  quarantine_reason = excluded.quarantine_reason,
  quarantined_at = excluded.quarantined_at,
  ended_at = excluded.ended_at,
  metadata = CASE WHEN json_valid(sessions.metadata) THEN
               CASE WHEN json_type(sessions.metadata) = 'object'
                    THEN json_set(sessions.metadata, '$.server_capabilities',
                                  json_extract(excluded.metadata, '$.server_capabilities'))
                    ELSE excluded.metadata END
             ELSE excluded.metadata END)sql";

// The column order here fixes the indexes SessionFromRow reads. The sixteenth column stands in for
// the last-seen time and falls back to the start when there is no end.
#define ORVEL_SESSION_COLUMNS                                                                        \
  "SELECT id, external_id, tenant_id, agent_id, mcp_server_id, transport, state, protocol_version, " \
  "client_name, client_version, server_name, server_version, quarantine_reason, quarantined_at, "    \
  "started_at, COALESCE(ended_at, started_at), metadata FROM sessions "

constexpr std::string_view kLoadSQL = ORVEL_SESSION_COLUMNS "WHERE id = ?";
// Start times are ordered as instants: their stored texts differ in form.
constexpr std::string_view kLoadByExternalSQL =
    ORVEL_SESSION_COLUMNS "WHERE external_id = ? ORDER BY time_key(started_at) DESC LIMIT 1";

#undef ORVEL_SESSION_COLUMNS

// The result may view `s`, so it must be used before `s` goes away; here it is bound straight into
// the statement.
std::string_view OrDefault(const std::string& s, std::string_view fallback) { return s.empty() ? fallback : s; }

// Matching is exact and case-sensitive: any other text, such as "Ready" or "unknown", reads as
// kNew.
mcp::SessionState StateFromText(std::string_view text) {
  if (text == "initializing") return mcp::SessionState::kInitializing;
  if (text == "ready") return mcp::SessionState::kReady;
  if (text == "quarantined") return mcp::SessionState::kQuarantined;
  if (text == "closed") return mcp::SessionState::kClosed;
  if (text == "error") return mcp::SessionState::kError;
  return mcp::SessionState::kNew;
}

// The capabilities kept in a row's metadata; none when it holds none that
// can be read.
mcp::ServerCapabilities CapabilitiesFromMetadata(std::string_view metadata) {
  auto j = base::ParseJson(metadata);
  // Text that is not JSON, JSON that is not an object, a missing member, or a member FromJson
  // rejects each gives empty capabilities, so bad metadata never fails a load.
  if (!j.ok() || !j->is_object()) return {};
  const base::Json* caps = base::Member(*j, "server_capabilities");
  if (caps == nullptr) return {};
  auto parsed = mcp::ServerCapabilities::FromJson(*caps);
  return parsed.ok() ? std::move(*parsed) : mcp::ServerCapabilities();
}

mcp::Session SessionFromRow(const sqlite::Row& row) {
  mcp::Session s;
  s.id = row.Text(0);
  s.external_id = row.Text(1);
  s.tenant_id = row.Text(2);
  s.agent_id = row.Text(3);
  s.server_id = row.Text(4);
  s.transport = row.Text(5);
  s.state = StateFromText(row.Text(6));
  s.protocol_version = row.Text(7);
  s.client_info = {row.Text(8), row.Text(9)};
  s.server_info = {row.Text(10), row.Text(11)};
  s.quarantine_reason = row.Text(12);
  s.quarantined_at = sqlite::ReadNullableTime(row, 13);
  // A start text that cannot be read gives a zero time, as the garbage row in the tests shows.
  s.started_at = sqlite::ReadTime(row.Text(14));
  s.last_seen_at = sqlite::ReadTime(row.Text(15));
  // Only ending states get an end time, taken from the coalesced column, so a closed row without
  // ended_at ends at its start. Other states leave ended_at empty even when the row has one.
  if (s.state == mcp::SessionState::kQuarantined || s.state == mcp::SessionState::kClosed ||
      s.state == mcp::SessionState::kError) {
    s.ended_at = s.last_seen_at;
  }
  s.negotiated_capabilities = CapabilitiesFromMetadata(row.Text(16));
  return s;
}

// QueryRow's no-rows error becomes an empty optional; every other error is wrapped under "session
// sqlite store: load".
base::Result<std::optional<mcp::Session>> LoadOne(sqlite::Handle& db, const base::Context& ctx, std::string_view sql,
                                                  std::string_view key) {
  auto row = db.QueryRow(ctx, sql, key);
  if (!row.ok()) {
    if (row.error().Is(sqlite::ErrNoRows())) return std::optional<mcp::Session>();
    return base::Error::Wrap(row.error(), "session sqlite store: load");
  }
  return std::optional<mcp::Session>(SessionFromRow(*row));
}

}  // namespace

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle& db, const base::Clock& clock) {
  return std::make_unique<SQLiteStore>(db, clock);
}

base::Result<std::optional<mcp::Session>> SQLiteStore::Load(const base::Context& ctx, std::string_view id) {
  return LoadOne(db_, ctx, kLoadSQL, id);
}

// Several rows can share an external id; the query returns the one with the latest start.
base::Result<std::optional<mcp::Session>> SQLiteStore::LoadByExternalID(const base::Context& ctx,
                                                                        std::string_view external_id) {
  return LoadOne(db_, ctx, kLoadByExternalSQL, external_id);
}

base::Status SQLiteStore::Save(const base::Context& ctx, const mcp::Session& s) {
  // A session missing any key is skipped with success and nothing is written.
  if (s.id.empty() || s.tenant_id.empty() || s.agent_id.empty()) return {};

  base::JsonWriter w;
  // Serialising can fail, for example on a NaN in the experimental capabilities, and that surfaces
  // as a marshal metadata error.
  w.BeginObject().Field("server_capabilities", s.negotiated_capabilities).EndObject();
  auto metadata = std::move(w).Finish();
  if (!metadata.ok()) return base::Error::Wrap(metadata.error(), "session sqlite store: marshal metadata");

  // This value is ignored on conflict, because the update never sets started_at.
  const base::Time started = s.started_at.IsZero() ? clock_.Now() : s.started_at;
  // The argument order must match the placeholders. Empty optional texts bind as NULL, the
  // external id defaults to the session id, and the protocol version and transport default to
  // fixed texts.
  auto res = db_.Exec(
      ctx, kSaveSQL, s.id, s.tenant_id, s.agent_id, NullIfEmpty(s.server_id), OrDefault(s.external_id, s.id),
      OrDefault(s.protocol_version, "2025-11-25"), NullIfEmpty(s.client_info.name), NullIfEmpty(s.client_info.version),
      NullIfEmpty(s.server_info.name), NullIfEmpty(s.server_info.version), OrDefault(s.transport, "http"),
      mcp::SessionStateText(s.state), NullIfEmpty(s.quarantine_reason), sqlite::NullableTimeText(s.quarantined_at),
      sqlite::TimeText(started), sqlite::NullableTimeText(s.ended_at), *metadata);
  // For example, an unknown agent gives "session sqlite store: save s4: FOREIGN KEY constraint
  // failed".
  if (!res.ok()) return base::Error::Wrap(res.error(), "session sqlite store: save " + s.id);
  return {};
}

}  // namespace orvel::session
