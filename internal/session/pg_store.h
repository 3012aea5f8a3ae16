// The session store over a server database: it only saves (the event
// ingestion's session events). A row keeps the tenant, agent, external
// identifier and start time of its first write; a later save replaces the
// rest, and of the metadata only its `server_capabilities` member.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/mcp/session.h"
#include "internal/storage/postgres/pool.h"

namespace orvel::session {

class PGStore {
 public:
  // `pool` and `clock` outlive the store; the clock gives the start time of
  // a session saved without one.
  explicit PGStore(postgres::ConnPool& pool, const base::Clock& clock = base::RealClock())
      : pool_(pool), clock_(clock) {}

  // Inserts or updates the session's row; a session without identifier,
  // tenant or agent is skipped. A NUL or a byte that is not UTF-8 in a text
  // is stored as U+FFFD. Errors: "session store: marshal metadata: %w",
  // "session store: save: <field> "<value>" is not a UUID" (the session,
  // tenant, agent or server id; Is(postgres::ErrNotUUID())), "session store:
  // save <id>: %w".
  base::Status Save(const base::Context& ctx, const mcp::Session& session);

 private:
  postgres::ConnPool& pool_;
  const base::Clock& clock_;
};

std::unique_ptr<PGStore> NewPGStore(postgres::ConnPool& pool, const base::Clock& clock = base::RealClock());

}  // namespace orvel::session
