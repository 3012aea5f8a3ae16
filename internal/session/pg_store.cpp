/*
 * Writes an mcp::Session into the Postgres sessions table as one upsert. Save checks that the
 * session, tenant, agent and optional server ids are UUIDs. It then builds a metadata object
 * holding the negotiated capabilities, fills defaults for empty fields, and binds seventeen
 * parameters in the order of kPgSaveSQL's placeholders. The helpers in the anonymous namespace
 * turn empty texts and absent or zero times into SQL NULL. Nothing is read back, and the pool and
 * clock are borrowed from the caller.
 */
#include "internal/session/pg_store.h"

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/storage/postgres/values.h"

namespace orvel::session {
namespace {

// The conflict branch leaves tenant_id, agent_id, external_id and started_at untouched, so those
// keep their first write. When the stored metadata is already a jsonb object, only its
// server_capabilities member is replaced and members set elsewhere stay; any other stored metadata
// is replaced whole.
constexpr std::string_view kPgSaveSQL = R"sql(
INSERT INTO sessions (id, tenant_id, agent_id, mcp_server_id, external_id, protocol_version,
                      client_name, client_version, server_name, server_version, transport, state,
                      quarantine_reason, quarantined_at, started_at, ended_at, metadata)
VALUES ($1, $2, $3, $4::uuid, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14::timestamptz, $15::timestamptz,
        $16::timestamptz, $17::jsonb)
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
  metadata = CASE WHEN jsonb_typeof(sessions.metadata) = 'object'
                  THEN jsonb_set(sessions.metadata, '{server_capabilities}',
                                 excluded.metadata -> 'server_capabilities')
                  ELSE excluded.metadata END)sql";

// Empty text binds as SQL NULL rather than an empty string; any other text passes through
// StorableText first.
postgres::Value NullIfEmpty(const std::string& s) {
  return s.empty() ? postgres::Value() : postgres::Value(postgres::StorableText(s));
}
std::string StorableOrDefault(const std::string& s, std::string_view fallback) {
  return postgres::StorableText(s.empty() ? fallback : std::string_view(s));
}
// A missing or zero time binds as NULL; any other time binds as RFC 3339 text with nanoseconds,
// which the statement casts to timestamptz.
postgres::Value NullableTime(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return t->FormatRFC3339Nano();
}

}  // namespace

base::Status PGStore::Save(const base::Context& ctx, const mcp::Session& s) {
  // A session missing any of the three keys is dropped with a success status and the database is
  // not touched.
  if (s.id.empty() || s.tenant_id.empty() || s.agent_id.empty()) return {};
  auto id = postgres::UuidText("session_id", s.id);
  auto tenant = postgres::UuidText("tenant_id", s.tenant_id);
  auto agent = postgres::UuidText("agent_id", s.agent_id);
  // Starts as an empty success, so that with no server id it adds no error to the check below and
  // binds as NULL.
  base::Result<std::string> server = std::string();
  if (!s.server_id.empty()) server = postgres::UuidText("server_id", s.server_id);
  // The ids are checked in the order session, tenant, agent, server, so only the first malformed
  // one is reported, under the "session store: save" prefix.
  for (const base::Error& e : {id.error(), tenant.error(), agent.error(), server.error()}) {
    if (!e.ok()) return base::Error::Wrap(e, "session store: save");
  }
  // The capabilities as jsonb holds them; the metadata stays an object, so
  // a later save can set its member.
  auto capabilities = base::ToJson(s.negotiated_capabilities);
  if (!capabilities.ok()) return base::Error::Wrap(capabilities.error(), "session store: marshal metadata");
  base::JsonWriter w;
  w.BeginObject().Key("server_capabilities").Raw(postgres::StorableJson(*capabilities)).EndObject();
  auto metadata = std::move(w).Finish();
  if (!metadata.ok()) return base::Error::Wrap(metadata.error(), "session store: marshal metadata");
  // This only matters on the first insert, because the conflict branch never rewrites started_at.
  const base::Time started = s.started_at.IsZero() ? clock_.Now() : s.started_at;
  // The order must match $1 to $17. external_id falls back to the session id, and the protocol
  // version and transport fall back to fixed defaults.
  const std::vector<postgres::Value> params = {*id,
                                               *tenant,
                                               *agent,
                                               NullIfEmpty(*server),
                                               StorableOrDefault(s.external_id, s.id),
                                               StorableOrDefault(s.protocol_version, "2025-11-25"),
                                               NullIfEmpty(s.client_info.name),
                                               NullIfEmpty(s.client_info.version),
                                               NullIfEmpty(s.server_info.name),
                                               NullIfEmpty(s.server_info.version),
                                               StorableOrDefault(s.transport, "http"),
                                               std::string(mcp::SessionStateText(s.state)),
                                               NullIfEmpty(s.quarantine_reason),
                                               NullableTime(s.quarantined_at),
                                               started.FormatRFC3339Nano(),
                                               NullableTime(s.ended_at),
                                               *metadata};
  auto res = pool_.Exec(ctx, kPgSaveSQL, params);
  // The error names the session by its checked UUID text.
  if (!res.ok()) return base::Error::Wrap(res.error(), "session store: save " + *id);
  return {};
}

std::unique_ptr<PGStore> NewPGStore(postgres::ConnPool& pool, const base::Clock& clock) {
  return std::make_unique<PGStore>(pool, clock);
}

}  // namespace orvel::session
