#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <set>

#include "internal/base/uuid.h"
#include "internal/controlplane/grpc_test_util.h"

namespace orvel::controlplane {
namespace {

using namespace std::chrono_literals;

using tarnix::v1::Event;
using ::testing::HasSubstr;
using testing::kAgent;
using testing::kOtherTenant;
using testing::kServer;
using testing::kSession;
using testing::kTenant;

constexpr int64_t kEventMillis = 1767323045123;  // 2026-01-02T03:04:05.123Z
constexpr const char* kToolCall = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file"}})";

Event NewEvent(int kind, std::string payload = "") {
  Event ev;
  ev.set_event_id(base::NewUUID());
  ev.set_kind(static_cast<tarnix::v1::EventKind>(kind));
  ev.set_tenant_id(kTenant);
  ev.set_agent_id(kAgent);
  ev.set_session_id(kSession);
  ev.set_server_id(kServer);
  ev.set_timestamp(kEventMillis);
  ev.set_payload_json(std::move(payload));
  return ev;
}

void SetDeny(Event& ev) {
  ev.mutable_verdict()->set_decision(tarnix::v1::DECISION_DENY);
  ev.mutable_verdict()->set_severity(tarnix::v1::SEVERITY_HIGH);
  ev.mutable_verdict()->add_matched_rules("rule-1");
  ev.mutable_verdict()->set_risk_score(0.5);
}

class EventsTest : public testing::GRPCTest {
 protected:
  grpc::Status Publish(const Event& ev, tarnix::v1::EventAck* ack = nullptr, bool token = false,
                       base::Duration deadline = 10s) {
    tarnix::v1::EventAck local;
    auto ctx = Call(deadline, token);
    return events_->PublishEvent(ctx.get(), ev, ack != nullptr ? ack : &local);
  }
  int64_t Rows(const std::string& table) { return Int("SELECT COUNT(*) FROM " + table); }
  // The edges of the session's graph as the engine answers it (from the
  // database).
  size_t GraphEdges() {
    auto g = graph_->GetSessionGraph(base::Context(), kSession);
    EXPECT_TRUE(g.ok());
    return g.ok() ? g->edges.size() : 0;
  }
};

// The kind alone decides the row: calls for the tool kinds, a detection for
// 9, nothing for the session kinds (no server database), an audit row for
// every other number.
TEST_F(EventsTest, EveryKindBecomesTheRowItsKindNames) {
  Start();
  struct Case {
    int kind;
    std::string table;  // empty: no row
    std::string method;
  };
  const std::vector<Case> cases = {
      {0, "audit_events", ""},
      {1, "", ""},
      {2, "", ""},
      {3, "", ""},
      {4, "calls", "tools/call"},
      {5, "calls", "tools/call"},
      {6, "calls", "tools/call"},
      {7, "calls", "tools/list"},
      {8, "calls", "tools/list"},
      {9, "detections", ""},
      {10, "audit_events", ""},
      {11, "audit_events", ""},
      {12, "audit_events", ""},
      {13, "audit_events", ""},
      {99, "audit_events", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    Event ev = NewEvent(c.kind, kToolCall);
    SetDeny(ev);
    if (c.kind == 9) ev.clear_event_id();  // a detection's event_id names its call
    const int64_t calls = Rows("calls"), detections = Rows("detections"), audits = Rows("audit_events");
    tarnix::v1::EventAck ack;
    grpc::Status st = Publish(ev, &ack);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(Rows("calls") - calls, c.table == "calls" ? 1 : 0);
    EXPECT_EQ(Rows("detections") - detections, c.table == "detections" ? 1 : 0);
    EXPECT_EQ(Rows("audit_events") - audits, c.table == "audit_events" ? 1 : 0);
    if (c.table == "calls") {
      EXPECT_EQ(ack.event_id(), ev.event_id());
      EXPECT_EQ(Text("SELECT method FROM calls WHERE id = ?", ev.event_id()), c.method);
    }
    if (c.table == "audit_events") {
      EXPECT_EQ(
          Text("SELECT json_extract(payload, '$.event_kind') FROM audit_events WHERE resource_id = ?", ev.event_id()),
          std::to_string(c.kind));
    }
  }
  // The three tool-call kinds fed the graph (3 edges each, and the chain
  // between them); the tools-list kinds did not.
  EXPECT_EQ(GraphEdges(), 3u * 3 + 2);
}

TEST_F(EventsTest, ACallRowCarriesTheEventAndTheGraphLearnsTheTool) {
  Start();
  Event ev = NewEvent(5, kToolCall);
  SetDeny(ev);
  ASSERT_TRUE(Publish(ev).ok());
  auto row = db_->Pool().QueryRow(base::Context(),
                                  "SELECT session_id, tenant_id, server_id, method, tool_name IS NULL, "
                                  "request_payload, response_payload IS NULL, verdict, duration_ms, called_at "
                                  "FROM calls WHERE id = ?",
                                  ev.event_id());
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Text(0), kSession);
  EXPECT_EQ(row->Text(1), kTenant);
  EXPECT_EQ(row->Text(2), kServer);
  EXPECT_EQ(row->Text(3), "tools/call");
  EXPECT_TRUE(row->Bool(4));  // the tool's name is left to the graph
  EXPECT_EQ(row->Text(5), kToolCall);
  EXPECT_TRUE(row->Bool(6));
  EXPECT_EQ(row->Text(7),
            R"({"decision":"deny","severity":"high","matched_rules":["rule-1"],"confidence":0,"risk_score":0.5})");
  EXPECT_EQ(row->Int64(8), 0);
  EXPECT_EQ(row->Text(9), "2026-01-02T03:04:05.123Z");

  auto g = graph_->GetSessionGraph(base::Context(), kSession);
  ASSERT_TRUE(g.ok());
  std::vector<std::string> tools;
  for (const auto& n : g->nodes) {
    if (n.kind == "tool") tools.push_back(n.id + " " + n.label);
  }
  EXPECT_EQ(tools, std::vector<std::string>{std::string(kServer) + ":read_file read_file"});
}

// What the edge cases of the kinds store, each from a fresh database row
// count.
TEST_F(EventsTest, EdgeCasesOfTheKinds) {
  Start();
  {
    SCOPED_TRACE("a call without verdict is allow with info; time 0 is the time of receipt");
    Event ev = NewEvent(4);
    ev.set_timestamp(0);
    ASSERT_TRUE(Publish(ev).ok());
    EXPECT_EQ(Text("SELECT verdict FROM calls WHERE id = ?", ev.event_id()),
              R"({"decision":"allow","severity":"info","confidence":0})");
    EXPECT_EQ(Text("SELECT called_at FROM calls WHERE id = ?", ev.event_id()), "2026-01-02T03:04:05Z");
  }
  {
    SCOPED_TRACE("wire decision 9 and severity 0 read as allow and info");
    Event ev = NewEvent(4);
    ev.mutable_verdict()->set_decision(static_cast<tarnix::v1::Decision>(9));
    ASSERT_TRUE(Publish(ev).ok());
    EXPECT_EQ(Text("SELECT json_extract(verdict, '$.decision') || '/' || json_extract(verdict, '$.severity') "
                   "FROM calls WHERE id = ?",
                   ev.event_id()),
              "allow/info");
  }
  {
    SCOPED_TRACE("a detection without verdict, or with allow, stores nothing");
    Event none = NewEvent(9);
    none.clear_event_id();
    Event allow = NewEvent(9);
    allow.clear_event_id();
    allow.mutable_verdict()->set_decision(tarnix::v1::DECISION_ALLOW);
    ASSERT_TRUE(Publish(none).ok());
    ASSERT_TRUE(Publish(allow).ok());
    EXPECT_EQ(Rows("detections"), 0);
  }
  {
    SCOPED_TRACE("a detection nested to the bound keeps its evidence, numbers as sent");
    Event ev = NewEvent(9, std::string(base::kMaxFreeFormDepth - 1, '[') + "[12345678901234567890]" +
                               std::string(base::kMaxFreeFormDepth - 1, ']'));
    SetDeny(ev);
    ev.clear_event_id();
    ASSERT_TRUE(Publish(ev).ok());
    const std::string evidence = Text("SELECT evidence FROM detections ORDER BY created_at DESC LIMIT 1");
    EXPECT_NE(evidence.find("[12345678901234567890]"), std::string::npos);
  }
  {
    SCOPED_TRACE("an allow detection nested too deep is acknowledged and stores nothing");
    const int64_t detections = Rows("detections");
    Event ev = NewEvent(9, std::string(200000, '[') + std::string(200000, ']'));
    ev.clear_event_id();
    ev.mutable_verdict()->set_decision(tarnix::v1::DECISION_ALLOW);
    ASSERT_TRUE(Publish(ev).ok());
    EXPECT_EQ(Rows("detections"), detections);
  }
  {
    SCOPED_TRACE("a call without session is acknowledged with its event_id and stores neither row nor graph");
    Event ev = NewEvent(4, kToolCall);
    ev.clear_session_id();
    tarnix::v1::EventAck ack;
    ASSERT_TRUE(Publish(ev, &ack).ok());
    EXPECT_EQ(ack.event_id(), ev.event_id());
    EXPECT_EQ(Int("SELECT COUNT(*) FROM calls WHERE id = ?", ev.event_id()), 0);
    EXPECT_EQ(GraphEdges(), 0u);
  }
  {
    SCOPED_TRACE("a tools/list call feeds no graph; a malformed payload is stored as sent");
    Event ev = NewEvent(7, "{not json");
    ASSERT_TRUE(Publish(ev).ok());
    EXPECT_EQ(Text("SELECT request_payload FROM calls WHERE id = ?", ev.event_id()), "{not json");
    EXPECT_EQ(GraphEdges(), 0u);
  }
  {
    SCOPED_TRACE("a tool call without agent takes its session's agent for the graph");
    Event ev = NewEvent(4, kToolCall);
    ev.clear_agent_id();
    ASSERT_TRUE(Publish(ev).ok());
    auto signal = graph_->AnalyzeAgent(base::Context(), kTenant, kAgent);
    ASSERT_TRUE(signal.ok());
    EXPECT_EQ(signal->total_sessions, 1);
  }
  {
    SCOPED_TRACE("a session kind is acknowledged and stores nothing");
    const int64_t audits = Rows("audit_events");
    ASSERT_TRUE(Publish(NewEvent(1, R"({"id":"s"})")).ok());
    EXPECT_EQ(Rows("audit_events"), audits);
  }
}

// An audit row takes the payload's texts where they are non-empty texts,
// and the defaults otherwise; the payload is kept with the kind added.
TEST_F(EventsTest, AuditRowsFromThePayload) {
  Start();
  struct Case {
    std::string name;
    int kind;
    std::string payload;
    std::vector<std::string> want;  // actor_id, actor_kind, action, resource_kind, resource_id, payload, ip
  };
  const std::string id = "c0ffee00-0000-4000-8000-00000000000a";
  const std::string res = "c0ffee00-0000-4000-8000-00000000000b";
  const std::vector<Case> cases = {
      {"number action",
       10,
       R"({"action":5})",
       {kAgent, "agent", "event.publish", "event", id, R"({"action":5,"event_kind":10})", ""}},
      {"every member",
       12,
       R"({"actor_kind":"user","action":"x.y","resource_kind":"k","resource_id":")" + res +
           R"(","ip_address":"10.0.0.1","n":1000000})",
       {kAgent, "user", "x.y", "k", res,
        R"({"action":"x.y","actor_kind":"user","event_kind":12,"ip_address":"10.0.0.1","n":1000000,"resource_id":")" +
            res + R"(","resource_kind":"k"})",
        "10.0.0.1"}},
      {"empty texts and a payload kind replaced",
       11,
       R"({"action":"","event_kind":"x"})",
       {kAgent, "agent", "event.publish", "event", id, R"({"action":"","event_kind":11})", ""}},
      {"not an object", 13, R"([1,2])", {kAgent, "agent", "event.publish", "event", id, R"({"event_kind":13})", ""}},
      {"not JSON", 0, "{oops", {kAgent, "agent", "event.publish", "event", id, R"({"event_kind":0})", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM audit_events");
    Event ev = NewEvent(c.kind, c.payload);
    ev.set_event_id(id);
    ASSERT_TRUE(Publish(ev).ok());
    auto row = db_->Pool().QueryRow(base::Context(),
                                    "SELECT actor_id, actor_kind, action, resource_kind, resource_id, payload, "
                                    "COALESCE(ip_address, '') FROM audit_events");
    ASSERT_TRUE(row.ok()) << row.error().message();
    std::vector<std::string> got;
    for (int i = 0; i < 7; ++i) got.push_back(row->Text(i));
    EXPECT_EQ(got, c.want);
  }
}

// Without an event_id the acknowledgement names the row that was stored,
// and a fresh identifier only when nothing was.
TEST_F(EventsTest, AnEventWithoutIdentifierIsAcknowledgedWithItsRowsIdentifier) {
  Start();
  struct Case {
    int kind;
    std::string table;  // empty: no row
  };
  for (const Case& c : std::vector<Case>{{4, "calls"}, {9, "detections"}, {10, "audit_events"}, {1, ""}}) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    Event ev = NewEvent(c.kind, kToolCall);
    SetDeny(ev);
    ev.clear_event_id();
    tarnix::v1::EventAck ack;
    ASSERT_TRUE(Publish(ev, &ack).ok());
    ASSERT_TRUE(base::Uuid::Parse(ack.event_id()).ok()) << ack.event_id();
    if (c.table.empty()) continue;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM " + c.table + " WHERE id = ?", ack.event_id()), 1);
  }
}

// Refused and failed events answer a status naming the step; nothing is
// stored for them and the server takes the next call.
TEST_F(EventsTest, FailuresAnswerTheirStatus) {
  Start();
  struct Case {
    std::string name;
    Event ev;
    grpc::StatusCode code;
    std::string message;  // the start of it
  };
  std::vector<Case> cases;
  {
    Event ev = NewEvent(9);
    SetDeny(ev);  // its event_id names no call
    cases.push_back({"detection of an unknown call", ev, grpc::StatusCode::INTERNAL,
                     "record detection: events sqlite: insert detection: FOREIGN KEY constraint failed"});
  }
  {
    Event ev = NewEvent(9, "{oops");
    SetDeny(ev);
    ev.clear_event_id();
    cases.push_back({"detection with a payload that is not JSON", ev, grpc::StatusCode::INTERNAL,
                     "record detection: marshal evidence: "});
  }
  {
    // Nesting the writer of the evidence would recurse through level by
    // level: refused while reading, whatever the kind of nesting.
    const int deep = 200000;
    std::string objects;
    for (int i = 0; i < deep; ++i) objects += R"({"a":)";
    objects += "1" + std::string(deep, '}');
    const std::vector<std::pair<std::string, std::string>> payloads = {
        {"lists", std::string(deep, '[') + std::string(deep, ']')},
        {"objects", objects},
        {"one level past the bound",
         std::string(base::kMaxFreeFormDepth + 1, '[') + std::string(base::kMaxFreeFormDepth + 1, ']')},
        {"deep member after a shallow one", R"({"x":1,"y":)" + std::string(deep, '[') + std::string(deep, ']') + "}"},
    };
    for (const auto& [name, payload] : payloads) {
      Event ev = NewEvent(9, payload);
      SetDeny(ev);
      ev.set_tenant_id("no-such-tenant");  // refused before any row is tried
      cases.push_back({"detection nested too deep: " + name, ev, grpc::StatusCode::INTERNAL,
                       "record detection: marshal evidence: json: exceeded max depth"});
    }
  }
  {
    Event ev = NewEvent(4);
    ev.set_server_id("no-such-server");
    cases.push_back({"call of an unknown server", ev, grpc::StatusCode::INTERNAL,
                     "record call: events sqlite: insert call: FOREIGN KEY constraint failed"});
  }
  {
    Event ev = NewEvent(10);
    ev.set_tenant_id("no-such-tenant");
    cases.push_back({"audit of an unknown tenant", ev, grpc::StatusCode::INTERNAL,
                     "record audit: events sqlite: insert audit: FOREIGN KEY constraint failed"});
  }
  {
    Event ev = NewEvent(4);
    ev.set_timestamp(INT64_MAX);
    cases.push_back(
        {"time past year 9999", ev, grpc::StatusCode::INVALID_ARGUMENT, "timestamp 9223372036854775807 out of range"});
  }
  {
    Event ev = NewEvent(4, std::string(5 << 20, ' '));
    cases.push_back({"payload beyond the message size", ev, grpc::StatusCode::RESOURCE_EXHAUSTED, ""});
  }
  // A payload nested too deep is still read to its end (a megabyte here):
  // under the sanitizers that takes a second or two, and ten times as long
  // on a loaded machine. The call's deadline leaves room for it, so that
  // the answer is the server's and not the deadline's.
  constexpr base::Duration kDeadline = 90s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = Publish(c.ev, nullptr, false, kDeadline);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message().rfind(c.message, 0), 0u) << st.error_message();
  }
  EXPECT_EQ(Rows("calls") + Rows("detections") + Rows("audit_events"), 0);
  EXPECT_TRUE(Publish(NewEvent(4)).ok());
}

// An identifier or name past its size refuses the event before anything
// is stored, naming the field and the limit; in a batch only that event
// is rejected. The graph grows no node for it. At the limit it is taken.
TEST_F(EventsTest, OversizedNamesAreRefusedBeforeAnythingIsStored) {
  Start();
  const std::string name(kMaxNameBytes + 1, 'n');
  const std::string text(kMaxTextBytes + 1, 't');
  auto tool_call = [](const std::string& method, const std::string& tool) {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":{"name":")" + tool + R"("}})";
  };
  struct Case {
    std::string field;
    std::function<void(Event&)> change;
    std::string limit = std::to_string(kMaxNameBytes);
  };
  const std::vector<Case> cases = {
      {"event_id", [&](Event& ev) { ev.set_event_id(name); }},
      {"tenant_id", [&](Event& ev) { ev.set_tenant_id(name); }},
      {"agent_id", [&](Event& ev) { ev.set_agent_id(name); }},
      {"session_id", [&](Event& ev) { ev.set_session_id(name); }},
      {"server_id", [&](Event& ev) { ev.set_server_id(name); }},
      {"payload_json.params.name", [&](Event& ev) { ev.set_payload_json(tool_call("tools/call", name)); }},
      {"payload_json.method", [&](Event& ev) { ev.set_payload_json(tool_call(name, "read_file")); }},
      {"verdict.matched_rules[1]", [&](Event& ev) { ev.mutable_verdict()->add_matched_rules(name); }},
      {"verdict.semantic_labels[0]", [&](Event& ev) { ev.mutable_verdict()->add_semantic_labels(name); }},
      {"verdict.evidence_refs[0]", [&](Event& ev) { ev.mutable_verdict()->add_evidence_refs(name); }},
      {"verdict.reasons[0]", [&](Event& ev) { ev.mutable_verdict()->add_reasons(text); },
       std::to_string(kMaxTextBytes)},
      {"verdict.redactions[0].pattern", [&](Event& ev) { ev.mutable_verdict()->add_redactions()->set_pattern(text); },
       std::to_string(kMaxTextBytes)},
      {"payload_json.action",
       [&](Event& ev) {
         ev.set_kind(tarnix::v1::EVENT_KIND_AUDIT);
         ev.set_payload_json(R"({"action":")" + name + R"("})");
       }},
      {"payload_json.resource_id",
       [&](Event& ev) {
         ev.set_kind(tarnix::v1::EVENT_KIND_AUDIT);
         ev.set_payload_json(R"({"resource_id":")" + name + R"("})");
       }},
  };
  tarnix::v1::EventBatch batch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Event ev = NewEvent(4, kToolCall);
    SetDeny(ev);
    c.change(ev);
    *batch.add_events() = ev;
    grpc::Status st = Publish(ev);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.field + " longer than " + c.limit + " bytes");
  }
  *batch.add_events() = NewEvent(4, kToolCall);
  tarnix::v1::BatchAck ack;
  auto ctx = Call();
  ASSERT_TRUE(events_->PublishBatch(ctx.get(), batch, &ack).ok());
  EXPECT_EQ(ack.accepted(), 1);
  EXPECT_EQ(ack.rejected(), static_cast<int32_t>(cases.size()));
  EXPECT_EQ(Rows("calls"), 1);
  EXPECT_EQ(Rows("audit_events"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM graph_nodes WHERE kind = 'tool'"), 1);  // read_file alone

  // At the limit a name is taken, and is the tool's label.
  const std::string longest(kMaxNameBytes, 'l');
  ASSERT_TRUE(Publish(NewEvent(4, tool_call("tools/call", longest))).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM graph_nodes WHERE kind = 'tool' AND json_extract(attrs, '$.display_label') = ?",
                longest),
            1);
}

// With an identity on the call, its tenant is the only one an event may
// name; without one the event's own tenant is used as sent.
TEST_F(EventsTest, TheTenantComesFromTheClaimsWhenThereAreAny) {
  Start({.authenticator = true});
  Event own = NewEvent(4);
  own.clear_tenant_id();
  EXPECT_TRUE(Publish(own, nullptr, /*token=*/true).ok());
  EXPECT_EQ(Text("SELECT tenant_id FROM calls WHERE id = ?", own.event_id()), kTenant);

  Event other = NewEvent(4);
  other.set_tenant_id(kOtherTenant);
  grpc::Status st = Publish(other, nullptr, true);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "tenant scope mismatch");
  EXPECT_EQ(Publish(own).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(EventsTest, WithoutAnIdentityTheEventsTenantIsUsed) {
  Start();
  Event ev = NewEvent(10);
  ev.set_tenant_id(kOtherTenant);
  ASSERT_TRUE(Publish(ev).ok());
  EXPECT_EQ(Text("SELECT tenant_id FROM audit_events"), kOtherTenant);
}

// A batch is stored in one transaction, each event in a savepoint: refused
// events leave the others, a detection may name a call of the same batch,
// and the tool calls reach the graph.
TEST_F(EventsTest, ABatchKeepsEveryEventButTheRefusedOnes) {
  Start({.authenticator = true});
  tarnix::v1::EventBatch batch;
  Event call = NewEvent(4, kToolCall);
  *batch.add_events() = call;
  Event refused = NewEvent(4);
  refused.set_server_id("no-such-server");
  *batch.add_events() = refused;
  Event detection = NewEvent(9, R"({"why":"x"})");
  detection.set_event_id(call.event_id());
  SetDeny(detection);
  *batch.add_events() = detection;
  Event foreign = NewEvent(10);
  foreign.set_tenant_id(kOtherTenant);  // the guard lets a batch pass; its events are checked one by one
  *batch.add_events() = foreign;
  Event late = NewEvent(10, R"({"action":"x.y"})");
  late.clear_tenant_id();
  *batch.add_events() = late;
  *batch.add_events() = NewEvent(1);

  tarnix::v1::BatchAck ack;
  auto ctx = Call(10s, true);
  grpc::Status st = events_->PublishBatch(ctx.get(), batch, &ack);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ack.accepted(), 4);
  EXPECT_EQ(ack.rejected(), 2);
  EXPECT_EQ(Rows("calls"), 1);
  EXPECT_EQ(Text("SELECT evidence FROM detections WHERE call_id = ?", call.event_id()), R"({"payload":{"why":"x"}})");
  EXPECT_EQ(Text("SELECT action || ' ' || tenant_id FROM audit_events"), std::string("x.y ") + kTenant);
  EXPECT_EQ(GraphEdges(), 3u);
}

// An event sent again, alone or in a batch (once or twice in it), is
// answered as stored, with the acknowledgement of its first sending, and
// is stored once: its row, a tool call's graph rows and the graph's memory
// of it alike. Every kind that stores a row, with an event_id and without.
TEST_F(EventsTest, AnEventSentAgainIsStoredOnceAndAnsweredAsStored) {
  Start();
  Event call = NewEvent(4, kToolCall);
  SetDeny(call);
  Event detection = NewEvent(9, R"({"why":"x"})");
  detection.set_event_id(call.event_id());
  SetDeny(detection);
  Event call_without_id = NewEvent(5, kToolCall);
  call_without_id.clear_event_id();
  Event sensor_without_id = NewEvent(11, R"({"action":"sensor.event"})");
  sensor_without_id.clear_event_id();
  const std::vector<Event> events = {
      call,         NewEvent(7, kToolCall), detection,        NewEvent(10, R"({"action":"x.y"})"),
      NewEvent(12), call_without_id,        sensor_without_id};
  auto stored = [&] {
    return std::vector<int64_t>{Rows("calls"), Rows("detections"), Rows("audit_events"), Rows("graph_edges"),
                                Int("SELECT SUM(call_count) FROM graph_nodes WHERE kind = 'tool'")};
  };
  auto memory_depth = [&] { return graph_->AnalyzeAgent(base::Context(), kTenant, kAgent)->cross_session_chain_depth; };

  std::vector<std::string> acks;
  for (const Event& ev : events) {
    tarnix::v1::EventAck ack;
    grpc::Status st = Publish(ev, &ack);
    ASSERT_TRUE(st.ok()) << st.error_message();
    acks.push_back(ack.event_id());
  }
  const std::vector<int64_t> once = stored();
  EXPECT_EQ(once, (std::vector<int64_t>{3, 1, 3, 3 * 2 + 1, 2}));
  const int depth = memory_depth();
  EXPECT_EQ(depth, 2);

  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("sent again alone: event " + std::to_string(i));
    tarnix::v1::EventAck ack;
    grpc::Status st = Publish(events[i], &ack);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(ack.event_id(), acks[i]);
  }
  EXPECT_EQ(stored(), once);

  tarnix::v1::EventBatch batch;
  for (int twice = 0; twice < 2; ++twice) {
    for (const Event& ev : events) *batch.add_events() = ev;
  }
  *batch.add_events() = NewEvent(13);
  tarnix::v1::BatchAck ack;
  grpc::Status st = events_->PublishBatch(Call().get(), batch, &ack);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ack.accepted(), batch.events_size());
  EXPECT_EQ(ack.rejected(), 0);
  std::vector<int64_t> with_the_new_one = once;
  ++with_the_new_one[2];
  EXPECT_EQ(stored(), with_the_new_one);
  EXPECT_EQ(memory_depth(), depth);

  // Nothing can be written any more (the daemon stopping): what was stored
  // is still answered as stored, alone and in a batch, and a new event is
  // refused.
  db_->Pool().StopWriters();
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("sent again once the writes stopped: event " + std::to_string(i));
    tarnix::v1::EventAck again;
    st = Publish(events[i], &again);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(again.event_id(), acks[i]);
  }
  const Event fresh = NewEvent(10, R"({"action":"x.z"})");
  st = Publish(fresh);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), HasSubstr("writes are stopped"));
  *batch.add_events() = fresh;
  st = events_->PublishBatch(Call().get(), batch, &ack);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ack.accepted(), batch.events_size() - 1);
  EXPECT_EQ(ack.rejected(), 1);
  EXPECT_EQ(stored(), with_the_new_one);
}

// Whether `id` is a version-4 UUID (variant 10) in its published form.
bool IsV4(const std::string& id) {
  static const RE2 v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return RE2::FullMatch(id, v4);
}

// An event sent three times alone, then as three copies in one batch. One
// without an event_id whose timestamp is 0 or below is a new observation
// each time: a row each (stored with the time it came), answered with a
// fresh version-4 identifier that names it. One with an event_id, or with a
// timestamp above 0, is stored once and answered alike each time. Every
// kind that stores a row; every identifier the daemon made is a version-4
// UUID.
TEST_F(EventsTest, EachEventWithoutAnIdentityIsStoredAndOthersOnce) {
  Start();
  struct Identity {
    const char* name;
    bool event_id;
    int64_t timestamp;
    int64_t rows_alone, rows_in_batch;
  };
  const std::vector<Identity> identities = {
      {"no event_id, timestamp 0", false, 0, 3, 3},
      {"no event_id, timestamp below 0", false, -1, 3, 3},
      {"no event_id, timestamp above 0", false, kEventMillis, 1, 0},
      {"an event_id, timestamp 0", true, 0, 1, 0},
      {"an event_id, timestamp above 0", true, kEventMillis, 1, 0},
  };
  const std::vector<std::pair<int, std::string>> kinds = {
      {4, "calls"},         {5, "calls"},         {7, "calls"},         {9, "detections"},    {0, "audit_events"},
      {10, "audit_events"}, {11, "audit_events"}, {12, "audit_events"}, {13, "audit_events"}, {42, "audit_events"}};
  for (const auto& [kind, table] : kinds) {
    for (const Identity& identity : identities) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", " + identity.name);
      Event ev = NewEvent(kind, kind == 11 ? R"({"action":"sensor.event"})" : kToolCall);
      SetDeny(ev);
      ev.set_timestamp(identity.timestamp);
      if (!identity.event_id) {
        ev.clear_event_id();
      } else if (kind == 9) {
        // A detection's event_id names its call.
        Event call = NewEvent(7);
        call.set_event_id(ev.event_id());
        ASSERT_TRUE(Publish(call).ok());
      }
      const int64_t before = Rows(table);
      std::vector<std::string> acks;
      for (int i = 0; i < 3; ++i) {
        tarnix::v1::EventAck ack;
        grpc::Status st = Publish(ev, &ack);
        ASSERT_TRUE(st.ok()) << st.error_message();
        acks.push_back(ack.event_id());
      }
      EXPECT_EQ(Rows(table) - before, identity.rows_alone);
      const std::set<std::string> distinct(acks.begin(), acks.end());
      EXPECT_EQ(static_cast<int64_t>(distinct.size()), identity.rows_alone);
      for (const std::string& ack : distinct) {
        if (identity.event_id) {
          EXPECT_EQ(ack, ev.event_id());
          continue;
        }
        EXPECT_TRUE(IsV4(ack)) << ack;
        EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table + " WHERE id = ?", ack), 1) << "the answer names the row";
      }

      tarnix::v1::EventBatch batch;
      for (int i = 0; i < 3; ++i) *batch.add_events() = ev;
      tarnix::v1::BatchAck ack;
      grpc::Status st = events_->PublishBatch(Call().get(), batch, &ack);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(ack.accepted(), 3);
      EXPECT_EQ(Rows(table) - before, identity.rows_alone + identity.rows_in_batch);
    }
  }
  for (const char* table : {"calls", "detections", "audit_events", "graph_nodes", "graph_edges"}) {
    SCOPED_TRACE(table);
    auto rows = db_->Pool().Query(base::Context(), std::string("SELECT id FROM ") + table);
    ASSERT_TRUE(rows.ok());
    int64_t n = 0;
    while (rows->Next()) {
      ++n;
      EXPECT_TRUE(IsV4(rows->Text(0))) << rows->Text(0);
    }
    EXPECT_GT(n, 0);
  }
}

// A tool call stored by a daemon that kept no keys (its row's event_key
// NULL, as that daemon wrote it), sent again with the same content, is
// answered as stored, alone and in a batch, and writes nothing, graph rows
// neither; sent with a timestamp of 0, the time it came is not its
// content. A different event under its identifier stays refused.
TEST_F(EventsTest, ACallStoredBeforeKeysWereKeptIsAnsweredAsStoredWhenSentAgainAlike) {
  Start();
  Event call = NewEvent(4, kToolCall);
  SetDeny(call);
  Event at_receipt = call;
  at_receipt.set_event_id(base::NewUUID());
  at_receipt.set_timestamp(0);
  // What the daemon writes for such a call, here for another identifier.
  Event model = call;
  model.set_event_id(base::NewUUID());
  ASSERT_TRUE(Publish(model).ok());
  const std::string verdict = Text("SELECT verdict FROM calls WHERE id = ?", model.event_id());
  for (const auto& [id, at] : {std::pair{call.event_id(), "2026-01-02T03:04:05.123Z"},
                               std::pair{at_receipt.event_id(), "2026-01-01T00:00:00Z"}}) {
    Exec(
        "INSERT INTO calls (id, session_id, tenant_id, server_id, method, request_payload, verdict, duration_ms, "
        "called_at, event_key) VALUES (?, ?, ?, ?, 'tools/call', ?, ?, 0, ?, NULL)",
        id, kSession, kTenant, kServer, kToolCall, verdict, at);
  }
  auto stored = [&] {
    return std::vector<int64_t>{Rows("calls"), Rows("graph_edges"), Rows("graph_nodes"),
                                Int("SELECT SUM(call_count) FROM graph_nodes WHERE kind = 'tool'")};
  };
  const std::vector<int64_t> before = stored();

  for (const Event& ev : {call, at_receipt}) {
    tarnix::v1::EventAck ack;
    grpc::Status st = Publish(ev, &ack);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(ack.event_id(), ev.event_id());
  }
  tarnix::v1::EventBatch batch;
  *batch.add_events() = call;
  *batch.add_events() = at_receipt;
  tarnix::v1::BatchAck ack;
  ASSERT_TRUE(events_->PublishBatch(Call().get(), batch, &ack).ok());
  EXPECT_EQ(ack.accepted(), 2);
  EXPECT_EQ(stored(), before);

  Event other_payload = call;
  other_payload.set_payload_json(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"read_file"}})");
  Event other_verdict = call;
  other_verdict.mutable_verdict()->set_severity(tarnix::v1::SEVERITY_LOW);
  Event other_time = call;
  other_time.set_timestamp(kEventMillis + 1);
  Event other_kind = call;
  other_kind.set_kind(static_cast<tarnix::v1::EventKind>(7));
  for (const Event& ev : {other_payload, other_verdict, other_time, other_kind}) {
    grpc::Status st = Publish(ev);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "record call: events sqlite: insert call: UNIQUE constraint failed: calls.id");
  }
  EXPECT_EQ(stored(), before);
}

// Different events that share an event_id are stored as before: several
// detections of one call (another verdict, another time) and audit events
// under one identifier (another payload, another kind). Events without an
// event_id are told apart by the rest, their times among it, and each one
// with a timestamp of 0 is a new one. A second
// event under a stored call's identifier is refused as before, the
// identifier taken: one call, one row.
TEST_F(EventsTest, DifferentEventsThatShareAnIdentifierAreStoredAsBefore) {
  Start();
  const Event call = NewEvent(4, kToolCall);
  ASSERT_TRUE(Publish(call).ok());
  Event high = NewEvent(9, R"({"why":"x"})");
  high.set_event_id(call.event_id());
  SetDeny(high);
  Event low = high;
  low.mutable_verdict()->set_severity(tarnix::v1::SEVERITY_LOW);
  Event later = high;
  later.set_timestamp(kEventMillis + 1);
  Event audit = NewEvent(10, R"({"action":"a.one"})");
  Event other_action = audit;
  other_action.set_payload_json(R"({"action":"a.two"})");
  Event sensor = audit;
  sensor.set_kind(tarnix::v1::EVENT_KIND_SENSOR);
  Event at_receipt = NewEvent(10, R"({"action":"a.three"})");
  at_receipt.clear_event_id();
  at_receipt.set_timestamp(0);
  Event with_its_time = at_receipt;
  with_its_time.set_timestamp(kEventMillis);
  for (const Event& ev : {high, low, later, audit, other_action, sensor, at_receipt, with_its_time, at_receipt}) {
    grpc::Status st = Publish(ev);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_EQ(Rows("detections"), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_events WHERE resource_id = ?", audit.event_id()), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_events WHERE action = 'a.three'"), 3);

  Event blocked = NewEvent(5, kToolCall);
  blocked.set_event_id(call.event_id());
  grpc::Status st = Publish(blocked);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "record call: events sqlite: insert call: UNIQUE constraint failed: calls.id");
  tarnix::v1::EventBatch batch;
  *batch.add_events() = blocked;
  *batch.add_events() = call;
  tarnix::v1::BatchAck ack;
  ASSERT_TRUE(events_->PublishBatch(Call().get(), batch, &ack).ok());
  EXPECT_EQ(ack.accepted(), 1);
  EXPECT_EQ(ack.rejected(), 1);
  EXPECT_EQ(Rows("calls"), 1);
}

TEST_F(EventsTest, ABatchPastItsLimitIsRefusedWhole) {
  Start();
  tarnix::v1::EventBatch batch;
  for (int i = 0; i < 10'000; ++i) *batch.add_events() = NewEvent(10);
  tarnix::v1::BatchAck ack;
  auto ctx = Call();
  grpc::Status st = events_->PublishBatch(ctx.get(), batch, &ack);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "batch holds 10000 events; at most 1000 are taken");
  EXPECT_EQ(Rows("audit_events"), 0);
}

// A tool call's graph rows are written with its call row: stored by the
// time it is acknowledged, and a graph write that fails fails the event
// (alone in a batch), leaving neither its row nor graph rows, and memory
// without it.
TEST_F(EventsTest, AGraphWriteThatFailsFailsItsEvent) {
  Start();
  auto graph_rows = [&] {
    return Int("SELECT (SELECT COUNT(*) FROM graph_edges) + (SELECT COUNT(*) FROM graph_nodes)");
  };
  auto memory_depth = [&] { return graph_->AnalyzeAgent(base::Context(), kTenant, kAgent)->cross_session_chain_depth; };
  Exec("CREATE TRIGGER refuse_graph BEFORE INSERT ON graph_edges BEGIN SELECT RAISE(ABORT, 'graph refused'); END");

  Event call = NewEvent(4, kToolCall);
  grpc::Status st = Publish(call);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), ::testing::StartsWith("record call: graph sqlite store: insert edge connects_to "));
  EXPECT_THAT(st.error_message(), HasSubstr("graph refused"));
  EXPECT_EQ(Rows("calls"), 0);
  EXPECT_EQ(graph_rows(), 0);
  EXPECT_EQ(memory_depth(), 0);

  tarnix::v1::EventBatch batch;
  *batch.add_events() = NewEvent(4, kToolCall);
  *batch.add_events() = NewEvent(7, kToolCall);  // a call row without graph rows
  *batch.add_events() = NewEvent(6, kToolCall);
  tarnix::v1::BatchAck ack;
  st = events_->PublishBatch(Call().get(), batch, &ack);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ack.accepted(), 1);
  EXPECT_EQ(ack.rejected(), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM calls WHERE id = ?", batch.events(1).event_id()), 1);
  EXPECT_EQ(Rows("calls"), 1);
  EXPECT_EQ(graph_rows(), 0);
  EXPECT_EQ(memory_depth(), 0);

  Exec("DROP TRIGGER refuse_graph");
  ASSERT_TRUE(Publish(call).ok());
  batch.mutable_events(1)->set_event_id(base::NewUUID());  // the first was stored
  ASSERT_TRUE(events_->PublishBatch(Call().get(), batch, &ack).ok());
  EXPECT_EQ(ack.accepted(), 3);
  // Three calls: three edges each and the chain between them, all stored
  // when the answers came.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM graph_edges"), 3 * 3 + 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM graph_edges WHERE kind = 'calls'"),
            Int("SELECT COUNT(*) FROM calls WHERE method = 'tools/call'"));
  EXPECT_EQ(memory_depth(), 3);
}

}  // namespace
}  // namespace orvel::controlplane
