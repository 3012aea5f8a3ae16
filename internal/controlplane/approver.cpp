/*
 * Maps an authenticated subject to the id of a user in the caller's tenant: first by primary key
 * when the subject parses as a UUID, then by external id. FirstId reduces each single-row lookup
 * to an optional id, turning "no row" into empty rather than an error.
 */
#include "internal/controlplane/approver.h"

#include <vector>

#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/storage/postgres/pool.h"

namespace orvel::controlplane {
namespace {

// The one column of the first row, none without a row.
base::Result<std::optional<std::string>> FirstId(const base::Context& ctx, postgres::DB& db, std::string_view sql,
                                                 std::vector<postgres::Value> params) {
  auto row = db.Pool().QueryRow(ctx, sql, params);
  if (!row.ok()) {
    // No rows is an ordinary miss, so it is returned as an empty optional; any other failure is
    // passed back.
    if (row.error().Is(postgres::ErrNoRows())) return std::optional<std::string>();
    return row.error();
  }
  // A row without columns or with a NULL first column also counts as no id.
  if (row->empty() || !row->front()) return std::optional<std::string>();
  return row->front();
}

}  // namespace

// One static error object, so callers can match it with Is().
const base::Error& ErrApproverNotProvisioned() {
  static const base::Error kErr = base::Error::New("approver not provisioned");
  return kErr;
}

base::Result<std::string> ResolveApproverUser(const base::Context& ctx, postgres::DB* db, std::string_view tenant,
                                              std::string_view subject) {
  if (db == nullptr) return ErrApproverNotProvisioned();
  const std::string t(base::TrimSpace(tenant));
  const std::string s(base::TrimSpace(subject));
  if (t.empty() || s.empty()) return ErrApproverNotProvisioned();
  // A UUID subject is looked up by id within the tenant. If that misses, it still falls through to
  // the external-id lookup, so a UUID-shaped external id resolves too.
  if (auto uuid = base::Uuid::Parse(s); uuid.ok()) {
    auto id = FirstId(ctx, *db, "SELECT id::text FROM users WHERE id = $1 AND tenant_id = $2", {uuid->String(), t});
    if (!id.ok()) return base::Error::Wrap(id.error(), "resolve approver by id");
    if (*id) return **id;
  }
  // Several users may share an external id; ordering by created_at picks the oldest.
  auto id = FirstId(ctx, *db,
                    "SELECT id::text FROM users WHERE tenant_id = $1 AND external_id = $2 ORDER BY created_at ASC "
                    "LIMIT 1",
                    {t, s});
  if (!id.ok()) return base::Error::Wrap(id.error(), "resolve approver by external_id");
  if (*id) return **id;
  return ErrApproverNotProvisioned();
}

}  // namespace orvel::controlplane
