// Approval requests over REST: the list (the server database, else SQLite
// as in the daemon; the workflow's pending list as the fallback), one
// request, the decision, and the dashboard's pending card (a server
// database only).
#include <string>
#include <vector>

#include "internal/controlplane/approver.h"
#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"
#include "internal/controlplane/sqlite_list.h"

namespace orvel::controlplane {
namespace {

// One row of `approvals` as the lists write it, keys in ascending order.
struct ApprovalRow {
  std::string id;
  std::string tenant_id;
  std::string agent_id;
  std::string session_id;
  std::string server_id;
  std::string tool_name;
  std::string status;
  StoredTime created_at;
  StoredTime expires_at;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("agent_id", agent_id);
    w.Field("created_at", created_at);
    w.Field("expires_at", expires_at);
    w.Field("id", id);
    w.Field("server_id", server_id);
    w.Field("session_id", session_id);
    w.Field("status", status);
    w.Field("tenant_id", tenant_id);
    w.Field("tool_name", tool_name);
    w.EndObject();
  }
};

// {"approvals": [...], "total": n}; `null_when_empty` writes an empty list
// as null (the workflow fallback's form).
template <typename T>
struct ApprovalList {
  const std::vector<T>& approvals;
  bool null_when_empty = false;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    if (null_when_empty) {
      w.FieldListOrNull("approvals", approvals);
    } else {
      w.Field("approvals", approvals);
    }
    w.Field("total", static_cast<int64_t>(approvals.size()));
    w.EndObject();
  }
};

// Every status, newest first (ordered as instants), of `tenant` when it is
// not empty. Pending rows past their expiry are listed as stored.
base::Result<std::vector<ApprovalRow>> ListApprovalsSQLite(sqlite::Handle& db, std::string_view tenant,
                                                           Pagination page) {
  auto rows =
      QueryNewestFirst(db,
                       "SELECT id, tenant_id, IFNULL(agent_id, ''), IFNULL(session_id, ''), IFNULL(server_id, ''), "
                       "IFNULL(tool_name, ''), status, created_at, expires_at FROM approvals",
                       "created_at", {{"tenant_id", tenant}}, page);
  if (!rows.ok()) return rows.error();
  std::vector<ApprovalRow> out;
  while (rows->Next()) {
    out.push_back({.id = rows->Text(0),
                   .tenant_id = rows->Text(1),
                   .agent_id = rows->Text(2),
                   .session_id = rows->Text(3),
                   .server_id = rows->Text(4),
                   .tool_name = rows->Text(5),
                   .status = rows->Text(6),
                   .created_at = ParseSQLiteTimestamp(rows->TextView(7)),
                   .expires_at = ParseSQLiteTimestamp(rows->TextView(8))});
  }
  if (!rows->Err().ok()) return rows->Err();
  return out;
}

// The nine values of the server database's approvals that meet `q`'s
// conditions, `order` (with its limit) after them.
base::Result<std::vector<ApprovalRow>> ListApprovalsServer(postgres::DB& db, ServerQuery& q, std::string_view order) {
  auto rows = q.Run(db,
                    "SELECT id::text, tenant_id::text, COALESCE(agent_id::text, ''), COALESCE(session_id::text, ''), "
                    "COALESCE(server_id::text, ''), COALESCE(tool_name, ''), status, created_at, expires_at "
                    "FROM approvals" +
                        q.Clause() + std::string(order));
  if (!rows.ok()) return rows.error();
  std::vector<ApprovalRow> out;
  for (const auto& r : rows->rows) {
    ServerRow row(r);
    ApprovalRow item{.id = row.Text(0),
                     .tenant_id = row.Text(1),
                     .agent_id = row.Text(2),
                     .session_id = row.Text(3),
                     .server_id = row.Text(4),
                     .tool_name = row.Text(5),
                     .status = row.Text(6),
                     .created_at = {row.Time(7)},
                     .expires_at = {row.Time(8)}};
    if (row.ok()) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void Server::HandleListApprovals(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (db_) {
    ServerQuery q;
    if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
    auto rows = ListApprovalsServer(*db_, q, " ORDER BY created_at DESC" + q.Page(ParsePagination(req)));
    if (rows.ok()) return WriteJSON(res, 200, ApprovalList<ApprovalRow>{*rows});
  } else if (sqlite_pool_ != nullptr) {
    auto rows = ListApprovalsSQLite(*sqlite_pool_, *tenant, ParsePagination(req));
    if (rows.ok()) return WriteJSON(res, 200, ApprovalList<ApprovalRow>{*rows});
  }
  if (!approval_wf_) return WriteJSON(res, 200, ApprovalList<ApprovalRow>{{}});
  // The workflow's list marks the overdue requests it meets expired, a
  // write: it runs off the threads that read requests, within the bound of
  // the request's writes. The lists above only read, and are answered at
  // once whatever waits to write.
  res.deferred_waits = true;
  res.deferred = [this, write = WriteContext(req), tenant = std::move(*tenant)](Response& r) {
    auto pending = approval_wf_->ListPending(write, tenant, 50, 0);
    if (!pending.ok()) return WriteJSONError(r, 500, "failed to list approvals");
    WriteJSON(r, 200, ApprovalList<approvals::Request>{*pending, true});
  };
}

void Server::HandleGetApproval(Request& req, Response& res) {
  if (!approval_wf_) return WriteJSONError(res, 404, "approval not found");
  // An overdue request is marked expired as it is read: that write waits
  // no longer than the request's writes may, however long the request
  // waited for a thread. One that waited out that bound before the read
  // could start is answered failed, as its write would be.
  const base::Context write = WriteContext(req);
  auto got = approval_wf_->Get(write, URLParam(req, "id"));
  if (!got.ok() && write.Done()) return WriteJSONError(res, 500, "failed to load approval");
  if (!got.ok() || !*got) return WriteJSONError(res, 404, "approval not found");
  const approvals::Request& request = **got;
  auto tenant = ScopedTenant(req, request.tenant_id);
  if (!tenant.ok() || (!tenant->empty() && !request.tenant_id.empty() && *tenant != request.tenant_id)) {
    return WriteJSONError(res, 403, "approval not found");
  }
  WriteJSON(res, 200, request);
}

void Server::HandleDecideApproval(Request& req, Response& res) {
  if (!approval_wf_) return WriteJSONError(res, 503, "approval workflow not configured");
  auto body = DecodeObjectBody(req);
  std::string status, body_decided_by, notes;
  if (!body.ok() || !base::ReadMember(*body, "status", status).ok() ||
      !base::ReadMember(*body, "decided_by", body_decided_by).ok() || !base::ReadMember(*body, "notes", notes).ok()) {
    return WriteJSONError(res, 400, "invalid request body");
  }
  if (status != "approved" && status != "denied") {
    return WriteJSONError(res, 400, "status must be 'approved' or 'denied'");
  }
  const auto subject = AuthenticatedSubject(req);
  if (!subject) return WriteJSONError(res, 401, "authenticated subject is required");
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());

  const std::string id(URLParam(req, "id"));
  // The look marks an overdue request expired, a write: it shares the
  // bound of the decision's writes. One that waited out that bound before
  // the look could start is answered as the decision would be then.
  const base::Context write = WriteContext(req);
  auto got = approval_wf_->Get(write, id);
  if (!got.ok() && write.Done()) {
    logger_.Warn("control-plane: decide approval failed", {{"id", id}, {"error", got.error()}});
    return WriteJSONError(res, 500, "failed to decide approval");
  }
  if (!got.ok()) return WriteJSONError(res, 500, "failed to load approval");
  if (!*got || (!tenant->empty() && (*got)->tenant_id != *tenant)) {
    return WriteJSONError(res, 404, "approval not found");
  }
  const std::string request_tenant = (*got)->tenant_id;
  const std::string previous_status = (*got)->status;

  // The decider is the subject's user in the server database, or without
  // one the subject itself; the body's decided_by never counts.
  std::string decider = *subject;
  if (db_) {
    auto user = ResolveApproverUser(ServerDBContext(), db_.get(), request_tenant, *subject);
    if (!user.ok() && user.error().Is(ErrApproverNotProvisioned())) {
      logger_.Warn("approvals: approver not provisioned", {{"subject", *subject}, {"tenant", request_tenant}});
      return WriteJSONError(res, 403,
                            "approver is not provisioned; ensure the SSO user has been synced via /api/v1/users "
                            "before deciding approvals");
    }
    if (!user.ok()) {
      logger_.Warn("control-plane: resolve approver failed", {{"id", id}, {"error", user.error()}});
      return WriteJSONError(res, 500, "approver resolution failed");
    }
    decider = std::move(*user);
  }
  approvals::Decision decision{
      .request_id = id, .status = status, .decided_by = decider, .decided_by_subject = *subject, .notes = notes};
  if (base::Status st = approval_wf_->Decide(write, decision); !st.ok()) {
    logger_.Warn("control-plane: decide approval failed", {{"id", id}, {"error", st.error()}});
    if (st.error().Is(approvals::ErrAlreadyDecided())) return WriteJSONError(res, 409, st.error().message());
    if (st.error().Is(approvals::ErrNotFound())) return WriteJSONError(res, 404, "approval not found");
    return WriteJSONError(res, 500, "failed to decide approval");
  }
  WriteJSON(res, 200, base::Json{{"request_id", id}, {"status", decision.status}});
  RecordApprovalDecisionAudit(req, request_tenant, decision.decided_by, id,
                              std::map<std::string, base::Json>{
                                  {"status", decision.status},
                                  {"previous_status", previous_status},
                                  {"decided_by", decision.decided_by},
                                  {"decided_by_subject", decision.decided_by_subject},
                                  {"decided_at", decision.timestamp.FormatRFC3339Nano()},
                                  {"notes", decision.notes},
                              });
}

void Server::HandleDashboardPendingApprovals(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSON(res, 200, ApprovalList<ApprovalRow>{{}});
  ServerQuery q;
  q.Where("status = 'pending'");
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto rows = ListApprovalsServer(*db_, q, " ORDER BY created_at ASC LIMIT 50");
  if (!rows.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, ApprovalList<ApprovalRow>{*rows});
}

}  // namespace orvel::controlplane
