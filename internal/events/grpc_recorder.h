// The agent's event recorder over the daemon's gRPC EventService: each
// record becomes one Event published with PublishEvent, which the daemon
// stores as a call, detection or audit row by the event's kind.
//
//   auto recorder = events::NewGRPCRecorder(tarnix::v1::EventService::NewStub(channel));
//   auto id = recorder->RecordCall(ctx, call);
//   if (!id.ok()) ...  // "rpc error: code = Unavailable desc = ..."
//
// Kinds sent:
//   call       "tools/list": TOOLS_FILTERED (8) with a "hide" verdict, else TOOLS_LIST (7);
//              any other method: TOOL_CALL_BLOCKED (5) with a blocking verdict, else TOOL_CALL (4)
//   detection  DETECTION (9); the event id is the call id (a new UUID when empty)
//   audit      SENSOR (11) for the action "sensor.event", else AUDIT (10)
// A detection's payload is {"call_id":...,"evidence":...}; an audit's is
// {"action","actor_kind","ip_address","payload","resource_id","resource_kind"}
// (keys in that order, every text sent as it is).
//
// Nothing is retried or queued: a failed publish returns the call's error
// and the record is lost. The recorder sets no deadline; the caller's
// context bounds each call. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/events/recorder.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::events {

class GRPCRecorder final : public Recorder {
 public:
  // Without a client every record is dropped without error. The clock
  // gives "now" for audit events and records whose time is the zero time.
  explicit GRPCRecorder(std::unique_ptr<tarnix::v1::EventService::StubInterface> client,
                        const base::Clock& clock = base::RealClock())
      : client_(std::move(client)), clock_(clock) {}

  base::Status RecordAudit(const base::Context& ctx, const AuditRecord& record) override;
  // The event id: the record's id, or a new UUID; empty when the publish failed.
  base::Result<std::string> RecordCall(const base::Context& ctx, const CallRecord& record) override;
  // The event id: the record's call id; without one the event has no id
  // (the daemon would read a made-up one as an unknown call) and the result
  // is the id the daemon acknowledged, its detection's.
  base::Result<std::string> RecordDetection(const base::Context& ctx, const DetectionRecord& record) override;

 private:
  // `acked_id`, when given, receives the identifier the daemon acknowledged.
  base::Status Publish(const base::Context& ctx, const tarnix::v1::Event& event, std::string* acked_id = nullptr) const;
  int64_t Millis(const base::Time& t) const { return (t.IsZero() ? clock_.Now() : t).UnixMillis(); }

  const std::unique_ptr<tarnix::v1::EventService::StubInterface> client_;
  const base::Clock& clock_;
};

std::unique_ptr<GRPCRecorder> NewGRPCRecorder(std::unique_ptr<tarnix::v1::EventService::StubInterface> client,
                                              const base::Clock& clock = base::RealClock());

// The kind a call record is sent as.
tarnix::v1::EventKind CallEventKind(const CallRecord& record);

}  // namespace orvel::events
