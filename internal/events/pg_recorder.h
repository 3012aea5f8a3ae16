// The agent's event recorder over a PostgreSQL server database: calls,
// detections and audit entries become rows of `calls`, `detections` and
// `audit_events` (uuid, jsonb, text[] and inet where the daemon's SQLite
// tables hold text). The agent uses it only without a gRPC connection to the
// daemon. The tables are the database owner's to create; this recorder only
// inserts, with every value bound as a parameter.
//
//   auto recorder = events::NewPGRecorder(db->Pool());
//   auto id = recorder->RecordDetection(ctx, detection);  // the row's id, made by the table
//
// Skipped without error and without a row:
//   calls       without tenant, session or method (identifier "")
//   detections  without a verdict, with an "allow" verdict, or without tenant (identifier "")
//   audit       without tenant or action
// An actor or resource id that is not a UUID is stored as NULL; an empty
// actor kind as "system"; empty optional texts as NULL; a missing verdict,
// evidence or payload as the JSON null.
//
// What the daemon's SQLite file keeps is kept here too (postgres/values.h):
// a NUL or a byte that is not UTF-8 in a text becomes U+FFFD; a payload,
// verdict or evidence that jsonb refuses as it is (\u0000 in a string, text
// that is not JSON) is stored as a JSON string holding its text; an address
// that is not an IP literal ("localhost") is stored as NULL and kept in the
// payload as its member "ip_address" (beside a different one of the
// payload's own, as "recorded_ip_address"). Only an
// identifier its uuid column cannot hold (tenant, session, call or server
// id) fails the record, with "events: insert <kind>: <field> "<value>" is
// not a UUID", an error that Is(postgres::ErrNotUUID()).
#pragma once

#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/events/recorder.h"
#include "internal/storage/postgres/pool.h"

namespace orvel::events {

class PGRecorder final : public Recorder {
 public:
  // `pool` and `clock` must outlive the recorder. The clock gives "now" for
  // records whose time is the zero time.
  explicit PGRecorder(postgres::ConnPool& pool, const base::Clock& clock = base::RealClock())
      : pool_(pool), clock_(clock) {}

  // Errors: "events: marshal audit payload: %w", "events: insert audit: %w".
  base::Status RecordAudit(const base::Context& ctx, const AuditRecord& record) override;
  // Errors: "events: marshal call verdict: %w", "events: insert call: %w".
  base::Result<std::string> RecordCall(const base::Context& ctx, const CallRecord& record) override;
  // Errors: "events: marshal evidence: %w", "events: insert detection: %w".
  base::Result<std::string> RecordDetection(const base::Context& ctx, const DetectionRecord& record) override;

 private:
  postgres::ConnPool& pool_;
  const base::Clock& clock_;
};

std::unique_ptr<PGRecorder> NewPGRecorder(postgres::ConnPool& pool, const base::Clock& clock = base::RealClock());

// A PostgreSQL array literal of texts: {"a","b \"c\""}; {} when empty.
std::string PGTextArray(const std::vector<std::string>& items);

}  // namespace orvel::events
