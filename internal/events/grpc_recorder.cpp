/*
 * Turns call, detection and audit records into Event messages and sends each with a single
 * PublishEvent RPC. Every Record method first returns early when there is no client. Otherwise it
 * fills the event's fields, attaches any verdict through SetVerdict, and calls Publish, which
 * turns a failed gRPC status into the returned error. Call and detection times go through Millis,
 * so the zero time becomes the clock's now; audit events always take the clock's now.
 * CallEventKind chooses a call's kind from its method and verdict.
 */
#include "internal/events/grpc_recorder.h"

#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "pkg/proto/call.h"
#include "pkg/proto/verdict_mapping.h"

namespace orvel::events {

using base::Result;
using base::Status;
using tarnix::v1::Event;
using tarnix::v1::EventKind;

namespace {

// When there is no verdict the field is left unset, so the receiver sees has_verdict() as false.
void SetVerdict(Event& event, const std::optional<types::Verdict>& verdict) {
  if (verdict) *event.mutable_verdict() = proto::ToRPCVerdict(*verdict);
}

}  // namespace

// The method must equal "tools/list" exactly, including case. For that method only a "hide"
// decision matters, so a "deny" verdict still gives TOOLS_LIST. Any other method is blocked only
// when the verdict says IsBlocking.
tarnix::v1::EventKind CallEventKind(const CallRecord& record) {
  if (record.method == "tools/list") {
    const bool hidden = record.verdict && record.verdict->decision == types::kDecisionHide;
    return hidden ? tarnix::v1::EVENT_KIND_TOOLS_FILTERED : tarnix::v1::EVENT_KIND_TOOLS_LIST;
  }
  const bool blocked = record.verdict && record.verdict->IsBlocking();
  return blocked ? tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED : tarnix::v1::EVENT_KIND_TOOL_CALL;
}

Status GRPCRecorder::Publish(const base::Context& ctx, const Event& event, std::string* acked_id) const {
  proto::ClientCall call(ctx);
  tarnix::v1::EventAck ack;
  // The RPC runs with the per-call client context built from ctx; this code adds no deadline of
  // its own.
  const grpc::Status st = client_->PublishEvent(call.get(), event, &ack);
  if (!st.ok()) return proto::StatusError(st);
  // The acknowledged id is copied only when the caller asked for it.
  if (acked_id != nullptr) *acked_id = ack.event_id();
  return {};
}

Result<std::string> GRPCRecorder::RecordCall(const base::Context& ctx, const CallRecord& record) {
  // With no client nothing is sent, and the record's id comes back as it is, even when it is
  // empty.
  if (!client_) return record.id;
  // An empty id gets a new UUID here, so the event's id and the returned id are the same value.
  std::string id = record.id.empty() ? base::NewUUID() : record.id;
  Event event;
  event.set_event_id(id);
  event.set_kind(CallEventKind(record));
  event.set_tenant_id(record.tenant_id);
  event.set_agent_id(record.agent_id);
  event.set_session_id(record.session_id);
  event.set_server_id(record.server_id);
  event.set_timestamp(Millis(record.called_at));
  // The request payload wins; the response is sent only when the request payload is empty.
  event.set_payload_json(record.request_payload.empty() ? record.response_payload : record.request_payload);
  SetVerdict(event, record.verdict);
  // On a failed publish the error is returned and the id is not.
  if (auto st = Publish(ctx, event); !st.ok()) return st.error();
  return id;
}

Result<std::string> GRPCRecorder::RecordDetection(const base::Context& ctx, const DetectionRecord& record) {
  if (!client_) return record.call_id;
  base::JsonWriter w;
  w.BeginObject().Field("call_id", record.call_id).Field("evidence", record.evidence).EndObject();
  // Finish can fail, for example on a NaN in the evidence. The error is then returned before
  // anything is sent.
  auto payload = std::move(w).Finish();
  if (!payload.ok()) return payload.error();

  // The daemon takes the event's identifier as the detection's call: a
  // detection of no call goes without one (a made-up identifier names no
  // call row, and the daemon would refuse it), and the daemon's
  // acknowledgement names the detection it stored.
  Event event;
  event.set_event_id(record.call_id);
  event.set_kind(tarnix::v1::EVENT_KIND_DETECTION);
  event.set_tenant_id(record.tenant_id);
  event.set_session_id(record.session_id);
  event.set_server_id(record.server_id);
  event.set_timestamp(Millis(record.created_at));
  event.set_payload_json(std::move(*payload));
  SetVerdict(event, record.verdict);
  std::string acked;
  if (auto st = Publish(ctx, event, &acked); !st.ok()) return st.error();
  // A detection with a call returns that call's id; one without returns whatever id the daemon
  // acknowledged.
  return record.call_id.empty() ? acked : record.call_id;
}

Status GRPCRecorder::RecordAudit(const base::Context& ctx, const AuditRecord& record) {
  if (!client_) return {};
  base::JsonWriter w;
  w.BeginObject()
      .Field("action", record.action)
      .Field("actor_kind", record.actor_kind)
      .Field("ip_address", record.ip_address)
      .Field("payload", record.payload)
      .Field("resource_id", record.resource_id)
      .Field("resource_kind", record.resource_kind)
      .EndObject();
  auto payload = std::move(w).Finish();
  if (!payload.ok()) return payload.error();

  Event event;
  // Audit events always get a fresh UUID and the clock's current time, because the record carries
  // no time of its own.
  event.set_event_id(base::NewUUID());
  // Only the exact action "sensor.event" maps to SENSOR; any other text, including an empty one,
  // maps to AUDIT.
  event.set_kind(record.action == "sensor.event" ? tarnix::v1::EVENT_KIND_SENSOR : tarnix::v1::EVENT_KIND_AUDIT);
  event.set_tenant_id(record.tenant_id);
  event.set_agent_id(record.actor_id);
  event.set_timestamp(clock_.Now().UnixMillis());
  event.set_payload_json(std::move(*payload));
  return Publish(ctx, event);
}

std::unique_ptr<GRPCRecorder> NewGRPCRecorder(std::unique_ptr<tarnix::v1::EventService::StubInterface> client,
                                              const base::Clock& clock) {
  return std::make_unique<GRPCRecorder>(std::move(client), clock);
}

}  // namespace orvel::events
