// Where the session manager keeps sessions beyond the running process.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/mcp/session.h"

namespace orvel::session {

// A durable home for sessions. A session that is not there is no error: the
// lookups answer none.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::optional<mcp::Session>> Load(const base::Context& ctx, std::string_view id) = 0;
  // The session with this external identifier that started last.
  virtual base::Result<std::optional<mcp::Session>> LoadByExternalID(const base::Context& ctx,
                                                                     std::string_view external_id) = 0;
  // Inserts or updates the session's row. A session without identifier,
  // tenant or agent is skipped: nothing is written and nothing fails.
  virtual base::Status Save(const base::Context& ctx, const mcp::Session& session) = 0;
};

}  // namespace orvel::session
