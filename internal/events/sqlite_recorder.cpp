#include "internal/events/sqlite_recorder.h"

#include <array>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "internal/storage/sqlite/stored_time.h"

namespace orvel::events {

using sqlite::NullIfEmpty;

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kInsertCall =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, "
    "response_payload, verdict, duration_ms, called_at, event_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kInsertDetection =
    "INSERT INTO detections (id, call_id, session_id, tenant_id, server_id, rule_ids, semantic_labels, "
    "risk_score, severity, decision, evidence, created_at, event_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_events (id, tenant_id, actor_id, actor_kind, action, resource_kind, resource_id, "
    "payload, ip_address, event_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The row made for the event of that key.
constexpr std::string_view kCallStoredAs = "SELECT id FROM calls WHERE event_key = ?";
constexpr std::string_view kDetectionStoredAs = "SELECT id FROM detections WHERE event_key = ?";
constexpr std::string_view kAuditStoredAs = "SELECT id FROM audit_events WHERE event_key = ?";

// A call row without a key (stored before keys were kept) under that
// identifier holding that content; the last two values: whether any time
// will do, and the time.
constexpr std::string_view kCallStoredWithoutKey =
    "SELECT 1 FROM calls WHERE id = ? AND event_key IS NULL AND tenant_id = ? AND session_id = ? AND server_id IS ? "
    "AND method = ? AND tool_name IS ? AND request_payload IS ? AND response_payload IS ? AND verdict IS ? "
    "AND duration_ms IS ? AND (? OR called_at = ?)";

// The text when it is a UUID in a form the UUID parser accepts, else NULL.
sqlite::Arg UuidOrNull(const std::string& s) {
  if (s.empty() || !base::Uuid::Parse(s).ok()) return sqlite::Arg();
  return sqlite::Arg(s);
}

// An event's key as a BLOB, or NULL for a record without one.
sqlite::Arg KeyOrNull(const std::string& key) {
  if (key.empty()) return sqlite::Arg();
  return sqlite::Blob{key};
}

// `t`, or the clock's time when `t` is the zero time, as stored time text.
std::string TimeText(const base::Time& t, const base::Clock& clock) {
  return sqlite::TimeText(t.IsZero() ? clock.Now() : t);
}

// Where a record's statement runs: on the pool, committed at once, or in
// an open batch.
class Target {
 public:
  Target(sqlite::Handle& db, const base::Context& ctx) : db_(&db), ctx_(&ctx) {}
  explicit Target(sqlite::Tx& tx) : tx_(&tx) {}

  template <typename... Args>
  Result<sqlite::ExecResult> Exec(std::string_view sql, const Args&... args) {
    const std::array<sqlite::Arg, sizeof...(Args)> bound{sqlite::Arg(args)...};
    return tx_ != nullptr ? tx_->ExecArgs(sql, bound) : db_->ExecArgs(*ctx_, sql, bound);
  }
  template <typename... Args>
  Result<sqlite::Row> QueryRow(std::string_view sql, const Args&... args) {
    const std::array<sqlite::Arg, sizeof...(Args)> bound{sqlite::Arg(args)...};
    return tx_ != nullptr ? tx_->QueryRowArgs(sql, bound) : db_->QueryRowArgs(*ctx_, sql, bound);
  }

 private:
  sqlite::Handle* db_ = nullptr;
  const base::Context* ctx_ = nullptr;
  sqlite::Tx* tx_ = nullptr;
};

// The identifier of the row that holds a keyed record's event stored
// before (recorder.h), empty when none does: looked for only after its
// insert failed (the key or the identifier taken, say, or the write lock
// another program's), which keeps an event sent the first time as cheap
// as an insert; beside that lock the look still reads.
std::string StoredAs(Target& db, std::string_view stored_as, const std::string& key) {
  if (key.empty()) return {};
  auto row = db.QueryRow(stored_as, sqlite::Blob{key});
  return row.ok() ? row->Text(0) : std::string();
}

Result<std::string> WriteCall(Target db, const CallRecord& record, const base::Clock& clock,
                              bool* stored_before = nullptr) {
  if (record.tenant_id.empty() || record.session_id.empty() || record.method.empty()) return std::string();

  std::string id = record.id.empty() ? base::NewUUID() : record.id;
  const std::string called_at = TimeText(record.called_at, clock);
  auto verdict = base::ToJson(record.verdict);
  if (!verdict.ok()) return Error::Wrap(verdict.error(), "events sqlite: marshal call verdict");

  auto res =
      db.Exec(kInsertCall, id, record.session_id, record.tenant_id, NullIfEmpty(record.server_id), record.method,
              NullIfEmpty(record.tool_name), NullIfEmpty(record.request_payload), NullIfEmpty(record.response_payload),
              *verdict, record.duration_ms, called_at, KeyOrNull(record.event_key));
  if (res.ok()) return id;
  std::string stored = StoredAs(db, kCallStoredAs, record.event_key);
  // Or stored by a daemon that kept no keys, under the event's own
  // identifier.
  if (stored.empty() && !record.event_key.empty() && !record.id.empty() &&
      db.QueryRow(kCallStoredWithoutKey, id, record.tenant_id, record.session_id, NullIfEmpty(record.server_id),
                  record.method, NullIfEmpty(record.tool_name), NullIfEmpty(record.request_payload),
                  NullIfEmpty(record.response_payload), *verdict, record.duration_ms, !record.called_at_sent, called_at)
          .ok()) {
    stored = id;
  }
  if (stored.empty()) return Error::Wrap(res.error(), "events sqlite: insert call");
  if (stored_before != nullptr) *stored_before = true;
  return stored;
}

Result<std::string> WriteDetection(Target db, const DetectionRecord& record, const base::Clock& clock) {
  if (!record.verdict || record.verdict->decision == types::kDecisionAllow || record.tenant_id.empty()) {
    return std::string();
  }
  const types::Verdict& v = *record.verdict;
  const std::string created_at = TimeText(record.created_at, clock);
  auto evidence = base::ToJson(record.evidence);
  if (!evidence.ok()) return Error::Wrap(evidence.error(), "events sqlite: marshal evidence");
  // A list of texts always encodes (an empty one as []).
  const std::string rule_ids = *base::ToJson(v.matched_rules);
  const std::string labels = *base::ToJson(v.semantic_labels);

  const std::string id = record.id.empty() ? base::NewUUID() : record.id;
  auto row = db.QueryRow(kInsertDetection, id, NullIfEmpty(record.call_id), NullIfEmpty(record.session_id),
                         record.tenant_id, NullIfEmpty(record.server_id), rule_ids, labels, v.risk_score, v.severity,
                         v.decision, *evidence, created_at, KeyOrNull(record.event_key));
  if (!row.ok()) {
    if (std::string stored = StoredAs(db, kDetectionStoredAs, record.event_key); !stored.empty()) return stored;
    return Error::Wrap(row.error(), "events sqlite: insert detection");
  }
  return row->Text(0);
}

Result<std::string> WriteAudit(Target db, const AuditRecord& record) {
  if (record.tenant_id.empty() || record.action.empty()) return std::string();

  auto payload = base::ToJson(record.payload);
  if (!payload.ok()) return Error::Wrap(payload.error(), "events sqlite: marshal audit payload");
  const std::string_view actor_kind = record.actor_kind.empty() ? std::string_view("system") : record.actor_kind;

  const std::string id = record.id.empty() ? base::NewUUID() : record.id;
  auto res = db.Exec(kInsertAudit, id, record.tenant_id, UuidOrNull(record.actor_id), actor_kind, record.action,
                     NullIfEmpty(record.resource_kind), UuidOrNull(record.resource_id), *payload,
                     NullIfEmpty(record.ip_address), KeyOrNull(record.event_key));
  if (res.ok()) return id;
  if (std::string stored = StoredAs(db, kAuditStoredAs, record.event_key); !stored.empty()) return stored;
  return Error::Wrap(res.error(), "events sqlite: insert audit");
}

// The call's row and, when it was written now, the rows derived from it,
// all through `tx` (a call stored before has its derived rows).
Result<std::string> WriteCallWith(sqlite::Tx& tx, const CallRecord& record, const DerivedRows& derived,
                                  const base::Clock& clock) {
  bool stored_before = false;
  auto id = WriteCall(Target(tx), record, clock, &stored_before);
  if (!id.ok() || id->empty() || stored_before) return id;
  if (auto st = derived(tx); !st.ok()) return st.error();
  return id;
}

// The recorder of one open batch: every record is a savepoint of its own,
// released when it was written and rolled back when it failed. Before a
// record, a batch that has held the write turn long enough while another
// writer waits (Tx::GiveWay) commits its part and begins the next behind
// the writers waiting. A
// savepoint that cannot be rolled back leaves the part in doubt, and a part
// that cannot be committed or begun is lost: the batch then fails, its
// parts committed before kept.
class BatchRecorder final : public Recorder {
 public:
  BatchRecorder(sqlite::Handle& db, const base::Context& ctx, sqlite::WriterWaits& waits, sqlite::Tx tx,
                const base::Clock& clock, const BatchCommits& commits)
      : db_(db), ctx_(ctx), waits_(waits), tx_(std::move(tx)), clock_(clock), commits_(commits) {}

  Status RecordAudit(const base::Context& ctx, const AuditRecord& record) override {
    auto id = RecordAuditRow(ctx, record);
    return id.ok() ? Status() : Status(id.error());
  }
  Result<std::string> RecordAuditRow(const base::Context&, const AuditRecord& record) override {
    return Saved([&] { return WriteAudit(Target(tx_), record); });
  }
  Result<std::string> RecordCall(const base::Context&, const CallRecord& record) override {
    return Saved([&] { return WriteCall(Target(tx_), record, clock_); });
  }
  Result<std::string> RecordDetection(const base::Context&, const DetectionRecord& record) override {
    return Saved([&] { return WriteDetection(Target(tx_), record, clock_); });
  }
  bool StoresDerivedRows() const override { return true; }
  Result<std::string> RecordCallWith(const base::Context&, const CallRecord& record,
                                     const DerivedRows& derived) override {
    return Saved([&] { return WriteCallWith(tx_, record, derived, clock_); });
  }
  // Already one batch.
  Status RecordBatch(const base::Context&, const std::function<void(Recorder&)>& fn, const BatchCommits&) override {
    fn(*this);
    return {};
  }

  // Commits the last part; the batch's error.
  Status Finish() {
    if (!broken_.ok()) return broken_;
    (void)CommitPart();
    return broken_;
  }

 private:
  template <typename Fn>
  auto Saved(Fn&& write) -> decltype(write()) {
    if (!broken_.ok()) return broken_;
    // A caller who has gone is answered failed: nothing more is written.
    if (Error gone = ctx_.Err(); !gone.ok()) return Fail(gone, "events sqlite: batch");
    if (tx_.GiveWay(SQLiteRecorder::kBatchTurn, SQLiteRecorder::kBatchTurnBesideBatches)) {
      if (!CommitPart() || !BeginPart()) return broken_;
    }
    if (auto r = tx_.Exec("SAVEPOINT record"); !r.ok()) return Fail(r.error(), "events sqlite: savepoint");
    auto result = write();
    if (result.ok()) {
      if (auto r = tx_.Exec("RELEASE record"); !r.ok()) return Fail(r.error(), "events sqlite: release savepoint");
      return result;
    }
    if (auto r = tx_.Exec("ROLLBACK TO record"); !r.ok()) return Fail(r.error(), "events sqlite: roll back record");
    if (auto r = tx_.Exec("RELEASE record"); !r.ok()) return Fail(r.error(), "events sqlite: release savepoint");
    return result;
  }
  // The part under way: its derived rows, the commit, and then the caller
  // told. False (and broken) when it failed.
  bool CommitPart() {
    if (commits_.before) {
      if (auto st = commits_.before(tx_); !st.ok()) {
        Fail(st.error(), "events sqlite: batch rows");
        return false;
      }
    }
    if (auto st = tx_.Commit(); !st.ok()) {
      Fail(st.error(), "events sqlite: commit batch");
      return false;
    }
    if (commits_.after) commits_.after();
    return true;
  }
  // The next part, in turn behind the writers waiting, while another
  // program's lock has held up the batch less than its busy timeout.
  bool BeginPart() {
    auto tx = db_.Begin(ctx_, sqlite::Handle::TxTurn::kInParts, waits_);
    if (!tx.ok()) {
      Fail(tx.error(), "events sqlite: begin batch");
      return false;
    }
    tx_ = std::move(*tx);
    return true;
  }
  Error Fail(const Error& cause, std::string_view step) {
    broken_ = Error::Wrap(cause, step);
    (void)tx_.Rollback();
    return broken_;
  }

  sqlite::Handle& db_;
  const base::Context& ctx_;
  sqlite::WriterWaits& waits_;  // the batch's, shared by its parts
  sqlite::Tx tx_;
  const base::Clock& clock_;
  const BatchCommits& commits_;
  Error broken_;
};

}  // namespace

Result<std::string> SQLiteRecorder::RecordCall(const base::Context& ctx, const CallRecord& record) {
  return WriteCall(Target(db_, ctx), record, clock_);
}

Result<std::string> SQLiteRecorder::RecordCallWith(const base::Context& ctx, const CallRecord& record,
                                                   const DerivedRows& derived) {
  auto tx = db_.Begin(ctx);
  if (!tx.ok()) return Error::Wrap(tx.error(), "events sqlite: begin call");
  auto id = WriteCallWith(*tx, record, derived, clock_);
  if (!id.ok()) {
    (void)tx->Rollback();
    return id;
  }
  if (auto st = tx->Commit(); !st.ok()) return Error::Wrap(st.error(), "events sqlite: commit call");
  return id;
}

Result<std::string> SQLiteRecorder::RecordDetection(const base::Context& ctx, const DetectionRecord& record) {
  return WriteDetection(Target(db_, ctx), record, clock_);
}

Status SQLiteRecorder::RecordAudit(const base::Context& ctx, const AuditRecord& record) {
  auto id = WriteAudit(Target(db_, ctx), record);
  return id.ok() ? Status() : Status(id.error());
}

Result<std::string> SQLiteRecorder::RecordAuditRow(const base::Context& ctx, const AuditRecord& record) {
  return WriteAudit(Target(db_, ctx), record);
}

Status SQLiteRecorder::RecordBatch(const base::Context& ctx, const std::function<void(Recorder&)>& fn,
                                   const BatchCommits& commits) {
  // The first part's wait counts from here; another program's lock holds
  // up all of them one busy timeout in all.
  sqlite::WriterWaits waits;
  auto tx = db_.Begin(ctx, sqlite::Handle::TxTurn::kInParts, waits);
  if (!tx.ok()) return Error::Wrap(tx.error(), "events sqlite: begin batch");
  BatchRecorder batch(db_, ctx, waits, std::move(*tx), clock_, commits);
  fn(batch);
  return batch.Finish();
}

Result<std::string> SQLiteRecorder::StoredAs(const base::Context& ctx, RowKind kind, const std::string& key) {
  if (key.empty()) return std::string();
  const std::string_view stored_as = kind == RowKind::kCall        ? kCallStoredAs
                                     : kind == RowKind::kDetection ? kDetectionStoredAs
                                                                   : kAuditStoredAs;
  auto row = db_.QueryRow(ctx, stored_as, sqlite::Blob{key});
  if (row.ok()) return row->Text(0);
  if (row.error().Is(sqlite::ErrNoRows())) return std::string();
  return Error::Wrap(row.error(), "events sqlite: look up stored event");
}

std::unique_ptr<SQLiteRecorder> NewSQLiteRecorder(sqlite::Handle& db, const base::Clock& clock) {
  return std::make_unique<SQLiteRecorder>(db, clock);
}

}  // namespace orvel::events
