// Who decides an approval when the control plane has a server database:
// the user of the caller's tenant that the authenticated subject names.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/storage/postgres/db.h"

namespace orvel::controlplane {

// "approver not provisioned": no user of the tenant matches the subject.
// Compare with Is().
const base::Error& ErrApproverNotProvisioned();

// The identifier of the user that `subject` names in `tenant`: the user
// with that id when the subject is a UUID, else the oldest user whose
// external id it is. ErrApproverNotProvisioned without a database, with a
// blank tenant or subject, or when no user matches; a failing statement is
// "resolve approver by id: %w" or "resolve approver by external_id: %w".
base::Result<std::string> ResolveApproverUser(const base::Context& ctx, postgres::DB* db, std::string_view tenant,
                                              std::string_view subject);

}  // namespace orvel::controlplane
