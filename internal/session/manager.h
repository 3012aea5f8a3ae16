// The keeper of MCP sessions.
//
// The manager holds every session it has seen in memory, optionally mirrors
// them into a Redis cache, and writes each change through a store. Memory is
// authoritative for the running process: cache and store writes are best
// effort, and a failed one is a warning. Nothing is loaded at start; sessions
// enter memory as they are created or looked up, and a lookup that misses
// memory tries the cache, then the store.
//
// A change's context bounds its writes, and those of the changes other
// callers make to the same session meanwhile, which it writes for them
// (they return at once): by its deadline, a change still unwritten is a
// failed write. Memory keeps it, and the manager writes the session again
// until the store takes it (from a thread of its own, each write waiting
// for the store as any write does, until Stop), or it lands with the
// session's next change. A quarantine alone waits for its own write, and
// says whether it landed. The lookup that finds the session to change is a
// read and waits without that deadline.
//
//   auto store = std::shared_ptr<session::Store>(session::NewSQLiteStore(db->Pool()));
//   auto sessions = session::NewManagerWithStore(store, {.logger = logger});
//   if (auto st = sessions->Quarantine(ctx, id, "operator request"); !st.ok()) ...
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/mcp/session.h"
#include "internal/session/store.h"

namespace orvel::redis {
class Client;
}  // namespace orvel::redis

namespace orvel::session {

// A change that memory holds but the store did not take within its
// caller's bound (Quarantine); the error says why.
const base::Error& ErrNotStored();

// Callers get copies: a returned session never changes under them. Every
// operation is safe to call from many threads.
class Manager {
 public:
  virtual ~Manager() = default;

  // UpdateState(id, closed, "").
  virtual base::Status Close(const base::Context& ctx, std::string_view id) = 0;
  // Gives the session a new identifier when it has none, sets its start and
  // last-seen times to now, and holds a copy of it.
  virtual base::Status Create(const base::Context& ctx, mcp::Session& session) = 0;
  // Forgets the session in memory and in the cache; the store keeps it, so a
  // later Get loads it again. Never fails.
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  // None, without error, when neither memory, the cache nor the store has it.
  virtual base::Result<std::optional<mcp::Session>> Get(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<mcp::Session>> GetByExternalID(const base::Context& ctx,
                                                                    std::string_view external_id) = 0;
  // Sets the state quarantined, the reason (also an empty one) and the
  // quarantine time; the end time is left alone. "session: not found: <id>"
  // for an unknown session. Returns once the store holds the quarantine;
  // when it does not by `ctx`'s end, ErrNotStored() (naming why, "database
  // is locked" say): memory holds the quarantine all the same, and the
  // manager writes it as soon as the store takes writes.
  virtual base::Status Quarantine(const base::Context& ctx, std::string_view id, std::string_view reason) = 0;
  // Marks a session held in memory as seen now; any other is left alone.
  // Never fails.
  virtual base::Status Touch(const base::Context& ctx, std::string_view id) = 0;
  // Sets any state from any state; a non-empty reason becomes the quarantine
  // reason, and closed or error set the end time. "session: not found: <id>"
  // for an unknown session.
  virtual base::Status UpdateState(const base::Context& ctx, std::string_view id, mcp::SessionState state,
                                   std::string_view reason) = 0;
  // Ends the writes of changes a write failed to store, then tries each
  // such change once more within `ctx` (a failure is logged). Changes made
  // after are written by their callers alone. Safe to call more than once.
  virtual void Stop(const base::Context& ctx) = 0;
};

struct ManagerOptions {
  // The cache, shared with the client's other users: "tarnix:session:<id>"
  // holds a session's JSON and "tarnix:session:ext:<external id>" its
  // identifier, each written with a 24-hour expiry.
  std::shared_ptr<redis::Client> redis;
  base::Logger logger;
  const base::Clock* clock = nullptr;  // null: the real clock
};

// A manager over `store` (null: memory only) and, when the options give
// one, the Redis cache. The daemon gives no cache.
std::unique_ptr<Manager> NewManagerWithStore(std::shared_ptr<Store> store, ManagerOptions options = {});

}  // namespace orvel::session
