// The daemon's event recorder over its SQLite database: calls, detections
// and audit entries become rows of `calls`, `detections` and `audit_events`.
//
//   auto recorder = events::NewSQLiteRecorder(db->Pool());
//   auto id = recorder->RecordCall(ctx, call);
//   if (!id.ok()) ...   // "events sqlite: insert call: FOREIGN KEY constraint failed"
//
// Skipped without error and without a row:
//   calls       without tenant, session or method (identifier "")
//   detections  without a verdict, with an "allow" verdict, or without tenant (identifier "")
//   audit       without tenant or action
//
// A batch (RecordBatch) is one transaction, committed once; a record that
// fails in it is rolled back alone. A call's derived rows (RecordCallWith)
// are written in its transaction, or in its savepoint within a batch.
//
// Times it writes are UTC RFC 3339 with up to nine fraction digits, trailing
// zeros dropped; an audit row's created_at is the column default (SQLite's
// "YYYY-MM-DD HH:MM:SS"). A missing verdict, evidence or payload is stored
// as the JSON text null.
#pragma once

#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/events/recorder.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::events {

class SQLiteRecorder final : public Recorder {
 public:
  // `db` and `clock` must outlive the recorder. The clock gives "now" for
  // records whose time is the zero time.
  explicit SQLiteRecorder(sqlite::Handle& db, const base::Clock& clock = base::RealClock()) : db_(db), clock_(clock) {}

  // Errors: "events sqlite: marshal audit payload: %w", "events sqlite: insert audit: %w".
  base::Status RecordAudit(const base::Context& ctx, const AuditRecord& record) override;
  // Errors: "events sqlite: marshal call verdict: %w", "events sqlite: insert call: %w".
  base::Result<std::string> RecordCall(const base::Context& ctx, const CallRecord& record) override;
  // Errors: "events sqlite: marshal evidence: %w", "events sqlite: insert detection: %w".
  base::Result<std::string> RecordDetection(const base::Context& ctx, const DetectionRecord& record) override;
  bool StoresDerivedRows() const override { return true; }
  // One write transaction (BEGIN IMMEDIATE) for the call and its derived
  // rows. Errors: RecordCall's, the derived rows' own, "events sqlite:
  // begin call: %w", "events sqlite: commit call: %w".
  base::Result<std::string> RecordCallWith(const base::Context& ctx, const CallRecord& record,
                                           const DerivedRows& derived) override;
  // One write transaction (BEGIN IMMEDIATE) around the batch, a savepoint
  // around each record in it. Errors: "events sqlite: begin batch: %w",
  // "events sqlite: commit batch: %w", and "events sqlite: savepoint: %w"
  // (or "release savepoint", "roll back record") when a record's savepoint
  // fails, which fails the rest of the batch too; "events sqlite: batch
  // rows: %w" when the batch's own derived rows (RecordBatchRows) fail,
  // which fails the batch.
  base::Status RecordBatch(const base::Context& ctx, const std::function<void(Recorder&)>& fn) override;

 private:
  sqlite::Handle& db_;
  const base::Clock& clock_;
};

// Builds the recorder over the shared handle; touches no table.
std::unique_ptr<SQLiteRecorder> NewSQLiteRecorder(sqlite::Handle& db, const base::Clock& clock = base::RealClock());

}  // namespace orvel::events
