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
// A batch (RecordBatch) is a transaction with a savepoint per record: a
// record that fails in it is rolled back alone. It is committed once at its
// end, and in parts before that when it would hold up other writes: once
// it has held the database's write turn for kBatchTurn while another writer
// waits (kBatchTurnBesideBatches while only other batches wait), what it
// wrote so far is committed (BatchCommits) and the rest goes on in a
// transaction begun behind the writers waiting. So a long batch holds up a
// write for one part, not for all of it, and no writer waits in line for
// long however long the batches before it are. Another program's write
// lock holds up the parts' waits for their turns one busy timeout in all,
// however often it comes and goes (sqlite::WriterWaits): once that has
// passed, the part that waits fails ("database is locked"), and the parts
// committed before stay. A call's derived rows (RecordCallWith) are
// written in its transaction, or in its savepoint within a batch.
//
// A keyed record (recorder.h) keeps its event's key in the row's event_key,
// which a unique index holds. When its insert fails and a row holds the
// same key, the event was stored before: the record is answered as stored,
// with that row's identifier, and writes nothing (a call no derived rows
// either); beside another program's write lock too, as that look only
// reads. A row that names no identifier of its own gets a fresh random
// (version 4) UUID, keyed or not.
//
// A call stored by a daemon that kept no keys (event_key NULL) is found too:
// a keyed call whose identifier such a row holds, with the same tenant,
// session, server, method, payloads, verdict, duration and, when the event
// sent one, time, is answered as stored and writes nothing. (The agent is
// not kept in a call's row.) Any other call under that identifier fails as
// before.
//
// Times it writes are UTC RFC 3339 with up to nine fraction digits, trailing
// zeros dropped; an audit row's created_at is the column default (SQLite's
// "YYYY-MM-DD HH:MM:SS"). A missing verdict, evidence or payload is stored
// as the JSON text null.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/events/recorder.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::events {

class SQLiteRecorder final : public Recorder {
 public:
  // How long a batch holds the write turn, at least, before it lets a
  // writer waiting in line go first (see above), and before it lets
  // another batch go: batches take turns in longer slices among
  // themselves, as each commit of a part costs writes of its own.
  static constexpr base::Duration kBatchTurn = std::chrono::milliseconds(20);
  static constexpr base::Duration kBatchTurnBesideBatches = std::chrono::milliseconds(200);

  // `db` and `clock` must outlive the recorder. The clock gives "now" for
  // records whose time is the zero time.
  explicit SQLiteRecorder(sqlite::Handle& db, const base::Clock& clock = base::RealClock()) : db_(db), clock_(clock) {}

  // Errors: "events sqlite: marshal audit payload: %w", "events sqlite: insert audit: %w".
  base::Status RecordAudit(const base::Context& ctx, const AuditRecord& record) override;
  // Errors: "events sqlite: marshal call verdict: %w", "events sqlite: insert call: %w".
  base::Result<std::string> RecordCall(const base::Context& ctx, const CallRecord& record) override;
  // Errors: "events sqlite: marshal evidence: %w", "events sqlite: insert detection: %w".
  base::Result<std::string> RecordDetection(const base::Context& ctx, const DetectionRecord& record) override;
  // Errors: RecordAudit's.
  base::Result<std::string> RecordAuditRow(const base::Context& ctx, const AuditRecord& record) override;
  // Errors: "events sqlite: look up stored event: %w".
  base::Result<std::string> StoredAs(const base::Context& ctx, RowKind kind, const std::string& key) override;
  bool StoresDerivedRows() const override { return true; }
  // One write transaction (BEGIN IMMEDIATE) for the call and its derived
  // rows. Errors: RecordCall's, the derived rows' own, "events sqlite:
  // begin call: %w", "events sqlite: commit call: %w".
  base::Result<std::string> RecordCallWith(const base::Context& ctx, const CallRecord& record,
                                           const DerivedRows& derived) override;
  // Write transactions (BEGIN IMMEDIATE) around the batch's parts, a
  // savepoint around each record in them. Errors, each failing the part
  // under way and the records after it: "events sqlite: begin batch: %w",
  // "events sqlite: commit batch: %w", "events sqlite: batch rows: %w"
  // (commits.before failed), "events sqlite: savepoint: %w" (or "release
  // savepoint", "roll back record") when a record's savepoint fails, and
  // "events sqlite: batch: %w" with the context's error once it is done.
  base::Status RecordBatch(const base::Context& ctx, const std::function<void(Recorder&)>& fn,
                           const BatchCommits& commits = {}) override;

 private:
  sqlite::Handle& db_;
  const base::Clock& clock_;
};

// Builds the recorder over the shared handle; touches no table.
std::unique_ptr<SQLiteRecorder> NewSQLiteRecorder(sqlite::Handle& db, const base::Clock& clock = base::RealClock());

}  // namespace orvel::events
