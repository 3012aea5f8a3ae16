/*
 * Keeps approval requests in a SQLite table named approvals, through a sqlite::Handle, and reads
 * the current time from an injected clock. SaveRequest inserts a row only while the tenant is
 * under its pending bound, checked in the same statement. UpdateDecision changes a row only while
 * it is still pending, so among racing decisions one succeeds and the others get
 * ErrAlreadyDecided. GetRequest and ListPending report a pending row past its expiry as expired,
 * and write that status back with an update that touches only rows still pending. A row with NULL
 * in a required text column fails a single read and is skipped in a listing.
 */
#include <utility>

#include "internal/approvals/sqlite_store.h"
#include "internal/base/text.h"
#include "internal/storage/sqlite/handle.h"
#include "internal/storage/sqlite/stored_time.h"

namespace orvel::approvals {

using sqlite::NullIfEmpty;

namespace {

// A NULL in a column that must hold text makes the row unreadable; the
// name of the first such column, or empty.
template <typename Reader>
std::string_view NullRequiredColumn(const Reader& row, std::initializer_list<std::pair<int, std::string_view>> cols) {
  // Columns are checked in the order given, so the first NULL one is reported: with tool_name and
  // status both NULL the result is "tool_name".
  for (const auto& [col, name] : cols) {
    if (row.IsNull(col)) return name;
  }
  return {};
}

base::Error NullColumnError(std::string_view name) {
  return base::Error::New("converting NULL to text is unsupported in column " + std::string(name));
}

// Row::TextView for the in-memory row of QueryRow.
struct RowView {
  // This is a reference member, so a RowView must not outlive the row it reads.
  const sqlite::Row& row;
  bool IsNull(int col) const { return row.IsNull(col); }
  std::string_view TextView(int col) const { return row.Text(col); }
};

// Every SELECT of requests begins with the columns a listing shows, in this
// order: id, tenant_id, agent_id, session_id, server_id, tool_name, status,
// created_at, expires_at, notes. Reads them into `req`.
template <typename Reader>
void ReadListedColumns(const Reader& row, Request& req) {
  req.id = row.TextView(0);
  req.tenant_id = row.TextView(1);
  req.agent_id = row.TextView(2);
  req.session_id = row.TextView(3);
  req.server_id = row.TextView(4);
  req.tool_name = row.TextView(5);
  req.status = row.TextView(6);
  req.created_at = sqlite::ReadTime(row.TextView(7));
  req.expires_at = sqlite::ReadTime(row.TextView(8));
  req.notes = row.TextView(9);
}

// The first of the listed columns that is NULL where text is required, or
// empty.
template <typename Reader>
std::string_view NullListedColumn(const Reader& row) {
  // agent_id, session_id, server_id and notes are not checked, so they may hold NULL.
  return NullRequiredColumn(
      row, {{0, "id"}, {1, "tenant_id"}, {5, "tool_name"}, {6, "status"}, {7, "created_at"}, {8, "expires_at"}});
}

// The status = 'pending' condition makes this a no-op on a row already decided or expired, so a
// lazy expiry racing UpdateDecision cannot overwrite the decision.
constexpr std::string_view kMarkExpired = "UPDATE approvals SET status = 'expired' WHERE id = ? AND status = 'pending'";

}  // namespace

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle& db, const base::Clock& clock, int64_t max_pending) {
  return std::make_unique<SQLiteStore>(db, clock, max_pending);
}

base::Status SQLiteStore::SaveRequest(const base::Context& ctx, const Request& request) {
  auto verdict = base::ToJson(request.verdict);
  if (!verdict.ok()) return base::Error::Wrap(verdict.error(), "approvals sqlite: marshal verdict");
  const std::string expires_at = sqlite::TimeText(request.expires_at);
  const std::string created_at = sqlite::TimeText(request.created_at);
  std::optional<sqlite::Blob> payload;
  // An empty payload leaves the optional unset.
  if (!request.raw_payload.empty()) payload = sqlite::Blob{request.raw_payload};
  // The bound's count and the insert are one statement: no other writer
  // comes between them. Pending rows past their expiry (compared as
  // instants) are not counted: nobody can decide them any more.
  auto res = db_.Exec(ctx,
                      "INSERT INTO approvals (id, tenant_id, session_id, server_id, agent_id, tool_name, raw_payload, "
                      "verdict, status, expires_at, created_at) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
                      "WHERE ? <= 0 OR (SELECT count(*) FROM approvals WHERE tenant_id = ? AND status = 'pending' "
                      "AND julianday(expires_at) > julianday(?)) < ? "
                      "ON CONFLICT (id) DO UPDATE SET status = excluded.status",
                      request.id, request.tenant_id, NullIfEmpty(request.session_id), NullIfEmpty(request.server_id),
                      NullIfEmpty(request.agent_id), request.tool_name, payload, *verdict, request.status, expires_at,
                      created_at, max_pending_, request.tenant_id, sqlite::TimeText(clock_.Now()), max_pending_);
  if (!res.ok()) return base::Error::Wrap(res.error(), "approvals sqlite: save request");
  // Example: with max_pending_ 3 and a tenant holding 3 unexpired pending rows, the count 3 < 3 is
  // false, the SELECT yields no row and nothing is written. A max_pending_ of zero or less passes
  // the check every time.
  if (res->rows_affected == 0) {
    return base::Error::WithCause("approvals sqlite: save request: tenant " + request.tenant_id + " holds " +
                                      std::to_string(max_pending_) + " pending requests, the most it may",
                                  ErrTooManyPending());
  }
  return {};
}

base::Status SQLiteStore::UpdateDecision(const base::Context& ctx, Decision& decision) {
  // The decision's own timestamp is stored as decided_at.
  const std::string decided_at = sqlite::TimeText(decision.timestamp);
  auto row = db_.QueryRow(ctx,
                          "UPDATE approvals SET status = ?, decided_by = ?, decided_at = ?, notes = ?, "
                          "decided_by_subject = ? WHERE id = ? AND tenant_id = ? AND status = 'pending' "
                          "RETURNING id, status, decided_at",
                          decision.status, NullIfEmpty(decision.decided_by), decided_at, decision.notes,
                          NullIfEmpty(decision.decided_by_subject), decision.request_id, decision.tenant_id);
  if (!row.ok()) {
    // No returned row covers an unknown id, another tenant's id, and a row already decided or
    // expired; all of these are reported as ErrAlreadyDecided.
    if (row.error().Is(sqlite::ErrNoRows())) return ErrAlreadyDecided();
    return base::Error::Wrap(row.error(), "approvals sqlite: update decision");
  }
  decision.request_id = row->Text(0);
  decision.status = row->Text(1);
  // The fields are refreshed from the row as stored. If the stored time does not parse, the
  // timestamp keeps its earlier value.
  if (auto t = sqlite::ParseStoredTime(row->Text(2))) decision.timestamp = *t;
  return {};
}

base::Result<std::optional<Request>> SQLiteStore::GetRequest(const base::Context& ctx, std::string_view id) {
  auto row = db_.QueryRow(ctx,
                          "SELECT id, tenant_id, agent_id, session_id, server_id, tool_name, status, created_at, "
                          "expires_at, notes, raw_payload, verdict, decided_by, decided_at FROM approvals WHERE id = ?",
                          id);
  if (!row.ok()) {
    if (row.error().Is(sqlite::ErrNoRows())) return std::optional<Request>();
    return base::Error::Wrap(row.error(), "approvals sqlite: get request");
  }
  const RowView r{*row};
  std::string_view null_col = NullListedColumn(r);
  // verdict is checked only after the listed columns, so a NULL listed column is named first.
  if (null_col.empty() && r.IsNull(11)) null_col = "verdict";
  if (!null_col.empty()) return base::Error::Wrap(NullColumnError(null_col), "approvals sqlite: get request");
  Request req;
  ReadListedColumns(r, req);
  req.raw_payload = row->Blob(10);
  // An empty verdict text leaves req.verdict default-constructed.
  if (const std::string& verdict = row->Text(11); !verdict.empty()) {
    auto parsed = base::ParseJson(verdict);
    if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "approvals sqlite: verdict");
    auto v = types::Verdict::FromJson(*parsed);
    if (!v.ok()) return base::Error::Wrap(v.error(), "approvals sqlite: verdict");
    req.verdict = std::move(*v);
  }
  req.decided_by = row->Text(12);
  req.decided_at = sqlite::ReadNullableTime(*row, 13);

  // The comparison is strict, so a request is still pending at exactly expires_at.
  if (req.status == kStatusPending && clock_.Now() > req.expires_at) {
    req.status = kStatusExpired;
    MarkExpired(ctx, req.id);
  }
  return std::optional<Request>(std::move(req));
}

base::Result<std::vector<Request>> SQLiteStore::ListPending(const base::Context& ctx, std::string_view tenant_id,
                                                            int limit, int offset) {
  // A zero or negative limit becomes 50; the offset is passed on as given.
  if (limit <= 0) limit = 50;
  // Oldest first by the instant, whatever form each stored time has.
  auto rows = tenant_id.empty()
                  ? db_.Query(ctx,
                              "SELECT id, tenant_id, agent_id, session_id, server_id, tool_name, status, created_at, "
                              "expires_at, notes FROM approvals WHERE status = 'pending' "
                              "ORDER BY time_key(created_at) LIMIT ? OFFSET ?",
                              limit, offset)
                  : db_.Query(ctx,
                              "SELECT id, tenant_id, agent_id, session_id, server_id, tool_name, status, created_at, "
                              "expires_at, notes FROM approvals WHERE status = 'pending' AND tenant_id = ? "
                              "ORDER BY time_key(created_at) LIMIT ? OFFSET ?",
                              tenant_id, limit, offset);
  if (!rows.ok()) return base::Error::Wrap(rows.error(), "approvals sqlite: list pending");

  struct Scanned {
    Request request;
    bool expired = false;
  };
  std::vector<Scanned> scanned;
  const base::Time now = clock_.Now();
  while (rows->Next()) {
    // A skipped row still counts toward LIMIT, so the page comes back shorter.
    if (!NullListedColumn(*rows).empty()) continue;  // an unreadable row is skipped
    Scanned s;
    Request& req = s.request;
    ReadListedColumns(*rows, req);
    // Every row is judged against the one `now` read before the loop.
    s.expired = req.status == kStatusPending && now > req.expires_at;
    scanned.push_back(std::move(s));
  }
  if (base::Error err = rows->Err(); !err.ok()) {
    rows->Close();
    return base::Error::Wrap(err, "approvals sqlite: list pending iter");
  }
  // The cursor is closed before any MarkExpired write, so those updates run only after the read
  // has finished.
  rows->Close();

  std::vector<Request> out;
  out.reserve(scanned.size());
  for (Scanned& s : scanned) {
    // Expired rows are marked and left out, which also shortens the page below limit.
    if (s.expired) {
      MarkExpired(ctx, s.request.id);
      continue;
    }
    out.push_back(std::move(s.request));
  }
  return out;
}

// The result is discarded: a failed mark leaves the row pending, and the next read finds it
// expired and tries again.
void SQLiteStore::MarkExpired(const base::Context& ctx, const std::string& id) {
  (void)db_.Exec(ctx, kMarkExpired, id);
}

}  // namespace orvel::approvals
