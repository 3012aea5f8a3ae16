/*
 * Defaults for recorders that write as they go, keep no event keys and store no derived rows.
 */
#include "internal/events/recorder.h"

namespace orvel::events {

Recorder::~Recorder() = default;

base::Status Recorder::RecordBatch(const base::Context&, const std::function<void(Recorder&)>& fn,
                                   const BatchCommits& commits) {
  // Each write commits on its own. commits.before is never called, and after runs once at the end.
  fn(*this);
  if (commits.after) commits.after();
  return {};
}

base::Result<std::string> Recorder::RecordAuditRow(const base::Context& ctx, const AuditRecord& record) {
  if (base::Status st = RecordAudit(ctx, record); !st.ok()) return st.error();
  return record.id;
}

base::Result<std::string> Recorder::StoredAs(const base::Context&, RowKind, const std::string&) {
  // No keys are kept, so nothing is ever found.
  return std::string();
}

base::Result<std::string> Recorder::RecordCallWith(const base::Context&, const CallRecord&, const DerivedRows&) {
  return base::Error::New("events: this recorder stores no derived rows");
}

}  // namespace orvel::events
