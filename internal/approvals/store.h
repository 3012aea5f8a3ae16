// The durable record of approval requests and their decisions.
//
// The store settles decisions: UpdateDecision changes a row only while it is
// still pending, in one statement, so of several decisions for one request
// exactly one wins. It also expires requests lazily: a pending request read
// after its expiry time is marked "expired" then, not by any timer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/approvals/approvals.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace orvel::approvals {

class Store {
 public:
  virtual ~Store() = default;
  // An unknown identifier gives none and no error. The tenant is not part
  // of the lookup: callers compare tenants themselves.
  virtual base::Result<std::optional<Request>> GetRequest(const base::Context& ctx, std::string_view id) = 0;
  // Pending requests, oldest first, of `tenant_id` (empty: every tenant);
  // a limit of 0 or less means 50. Their verdict, payload and decision
  // fields are not read.
  virtual base::Result<std::vector<Request>> ListPending(const base::Context& ctx, std::string_view tenant_id,
                                                         int limit, int offset) = 0;
  // Inserts the request; saving an existing identifier again takes over
  // only its status.
  virtual base::Status SaveRequest(const base::Context& ctx, const Request& request) = 0;
  // Records the decision on the request's row when that row has the
  // decision's tenant and is still pending; ErrAlreadyDecided() itself (not
  // wrapped) otherwise. On success the decision's identifier, status and
  // time are those stored.
  virtual base::Status UpdateDecision(const base::Context& ctx, Decision& decision) = 0;
};

}  // namespace orvel::approvals
