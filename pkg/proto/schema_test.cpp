// Conformance of the compiled tarnix.v1 schema, read back from the
// descriptors that the generated code registers at start-up.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarnix/v1/approvals.pb.h"
#include "tarnix/v1/events.pb.h"
#include "tarnix/v1/inventory.pb.h"
#include "tarnix/v1/policy.pb.h"
#include "tarnix/v1/verdict.pb.h"

namespace orvel::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using Strings = std::vector<std::string>;

// --- Expected schema --------------------------------------------------------

struct FileSpec {
  const FileDescriptor* linked;  // reached through generated code, so it is linked in
  // The file's path in the generated pool, checked against both linked->name() and a lookup by
  // that path.
  std::string name;
  // Paths of the imported files, in the file's import order.
  Strings imports;
  Strings enums;     // top-level, in order
  // Only top-level messages are listed here; AllMessages reaches nested ones through them.
  Strings messages;  // top-level, in order
  Strings services;  // in order
};

// Built once on first use as a function-local static and shared by every test; all tests that walk
// the schema start from these five files in this order.
const std::vector<FileSpec>& Files() {
  static const std::vector<FileSpec> files = {
      {tarnix::v1::Verdict::descriptor()->file(),
       "tarnix/v1/verdict.proto",
       {},
       {"Decision", "Severity"},
       {"Redaction", "Verdict"},
       {}},
      {tarnix::v1::Event::descriptor()->file(),
       "tarnix/v1/events.proto",
       {"tarnix/v1/verdict.proto"},
       {"EventKind"},
       {"Event", "EventBatch", "EventAck", "BatchAck"},
       {"EventService"}},
      {tarnix::v1::SubmitApprovalRequest::descriptor()->file(),
       "tarnix/v1/approvals.proto",
       {"tarnix/v1/verdict.proto"},
       {"ApprovalStatus"},
       {"SubmitApprovalRequest", "SubmitApprovalResponse", "WatchDecisionRequest", "ApprovalDecision", "DecideRequest",
        "DecideResponse", "ListPendingRequest", "ListPendingResponse", "PendingApproval"},
       {"ApprovalService"}},
      {tarnix::v1::InventoryReport::descriptor()->file(),
       "tarnix/v1/inventory.proto",
       {},
       {},
       {"InventoryReport", "DiscoveredServer", "InventoryAck", "ToolSnapshotRequest", "ToolSnapshotAck",
        "GetServerToolsRequest", "GetServerToolsResponse", "AgentProcessReport", "AgentProcessSeen",
        "EndpointConnection", "AgentProcessReportAck"},
       {"InventoryService", "EndpointInventoryService"}},
      {tarnix::v1::GetPolicyRequest::descriptor()->file(),
       "tarnix/v1/policy.proto",
       {"tarnix/v1/verdict.proto"},
       {},
       {"GetPolicyRequest", "GetPolicyResponse", "StreamPolicyUpdatesRequest", "PolicyUpdate", "PolicyChange",
        "PolicySnapshot"},
       {"PolicyService"}},
  };
  return files;
}

// Every message's fields in declaration order as "name: type"; field i must
// carry number i + 1.
const std::map<std::string, Strings>& Messages() {
  // Keyed by short name, which works only because the messages test requires every message to be
  // top-level in tarnix.v1; e.g. Event's ninth entry, "verdict: tarnix.v1.Verdict", must be field
  // number 9.
  static const std::map<std::string, Strings> messages = {
      // verdict.proto
      {"Redaction", {"field_path: string", "pattern: string", "replacement: string"}},
      {"Verdict",
       {"decision: tarnix.v1.Decision", "severity: tarnix.v1.Severity", "reasons: repeated string",
        "matched_rules: repeated string", "semantic_labels: repeated string", "confidence: double",
        "requires_approval: bool", "redactions: repeated tarnix.v1.Redaction", "incident_candidate: bool",
        "evidence_refs: repeated string", "risk_score: double"}},
      // events.proto
      {"Event",
       {"event_id: string", "kind: tarnix.v1.EventKind", "tenant_id: string", "agent_id: string", "session_id: string",
        "server_id: string", "timestamp: int64", "payload_json: bytes", "verdict: tarnix.v1.Verdict"}},
      {"EventBatch", {"events: repeated tarnix.v1.Event"}},
      {"EventAck", {"event_id: string"}},
      {"BatchAck", {"accepted: int32", "rejected: int32"}},
      // approvals.proto
      {"SubmitApprovalRequest",
       {"tenant_id: string", "agent_id: string", "session_id: string", "server_id: string", "tool_name: string",
        "raw_payload: bytes", "verdict: tarnix.v1.Verdict", "timeout_seconds: int32"}},
      {"SubmitApprovalResponse", {"request_id: string", "expires_at: int64"}},
      {"WatchDecisionRequest", {"request_id: string", "tenant_id: string"}},
      {"ApprovalDecision",
       {"request_id: string", "status: tarnix.v1.ApprovalStatus", "decided_by: string", "notes: string",
        "decided_at: int64"}},
      {"DecideRequest",
       {"request_id: string", "tenant_id: string", "approver_user_id: string", "decision: tarnix.v1.ApprovalStatus",
        "notes: string"}},
      {"DecideResponse", {"request_id: string", "status: tarnix.v1.ApprovalStatus"}},
      {"ListPendingRequest", {"tenant_id: string", "limit: int32", "offset: int32"}},
      {"ListPendingResponse", {"items: repeated tarnix.v1.PendingApproval", "total: int32"}},
      {"PendingApproval",
       {"request_id: string", "tenant_id: string", "session_id: string", "server_id: string", "tool_name: string",
        "verdict: tarnix.v1.Verdict", "created_at: int64", "expires_at: int64", "status: tarnix.v1.ApprovalStatus"}},
      // inventory.proto
      {"InventoryReport",
       {"tenant_id: string", "agent_id: string", "servers: repeated tarnix.v1.DiscoveredServer", "reported_at: int64"}},
      {"DiscoveredServer",
       {"name: string", "transport: string", "url: string", "command: repeated string",
        "metadata: map<string, string>"}},
      {"InventoryAck", {"server_ids: map<string, string>"}},
      {"ToolSnapshotRequest",
       {"tenant_id: string", "server_id: string", "session_id: string", "tools_json: bytes", "captured_at: int64"}},
      {"ToolSnapshotAck", {"snapshot_id: string", "has_changes: bool", "change_summary: string"}},
      {"GetServerToolsRequest", {"tenant_id: string", "server_id: string"}},
      {"GetServerToolsResponse", {"tools_json: bytes", "snapshot_id: string", "snapshot_at: int64"}},
      {"AgentProcessReport",
       {"tenant_id: string", "host_id: string", "host_name: string", "host_os: string",
        "processes: repeated tarnix.v1.AgentProcessSeen", "reported_at: int64"}},
      {"AgentProcessSeen",
       {"pid: int32", "ppid: int32", "executable: string", "cmdline: string", "parent_executable: string",
        "established_endpoints: repeated tarnix.v1.EndpointConnection", "detection_signals: repeated string",
        "first_seen: int64", "last_seen: int64", "classification_hint: string"}},
      {"EndpointConnection", {"remote_host: string", "remote_port: int32", "protocol: string"}},
      {"AgentProcessReportAck", {"dropped: map<int32, string>", "active_set_size: int32"}},
      // policy.proto
      {"GetPolicyRequest", {"tenant_id: string"}},
      {"GetPolicyResponse", {"snapshot: tarnix.v1.PolicySnapshot"}},
      {"StreamPolicyUpdatesRequest", {"tenant_id: string", "agent_id: string"}},
      {"PolicyUpdate",
       {"tenant_id: string", "full_snapshot: tarnix.v1.PolicySnapshot", "incremental_change: tarnix.v1.PolicyChange",
        "sequence: int64"}},
      {"PolicyChange", {"kind: tarnix.v1.PolicyChange.ChangeKind", "rule_id: string", "rule_json: bytes"}},
      {"PolicySnapshot", {"tenant_id: string", "version: int64", "policies_json: bytes", "rules_json: bytes"}},
  };
  return messages;
}

// Every enumeration's value names; value i has number i.
const std::map<std::string, Strings>& Enums() {
  // Keyed by full name because ChangeKind is nested in PolicyChange and only its full name shows
  // that; e.g. CHANGE_KIND_RULE_DELETED must carry number 3.
  static const std::map<std::string, Strings> enums = {
      {"tarnix.v1.Decision",
       {"DECISION_UNSPECIFIED", "DECISION_ALLOW", "DECISION_DENY", "DECISION_HIDE", "DECISION_REDACT",
        "DECISION_QUARANTINE", "DECISION_REQUIRE_APPROVAL", "DECISION_MONITOR_ONLY"}},
      {"tarnix.v1.Severity",
       {"SEVERITY_UNSPECIFIED", "SEVERITY_INFO", "SEVERITY_LOW", "SEVERITY_MEDIUM", "SEVERITY_HIGH",
        "SEVERITY_CRITICAL"}},
      {"tarnix.v1.EventKind",
       {"EVENT_KIND_UNSPECIFIED", "EVENT_KIND_SESSION_STARTED", "EVENT_KIND_SESSION_ENDED",
        "EVENT_KIND_SESSION_QUARANTINED", "EVENT_KIND_TOOL_CALL", "EVENT_KIND_TOOL_CALL_BLOCKED",
        "EVENT_KIND_TOOL_CALL_APPROVED", "EVENT_KIND_TOOLS_LIST", "EVENT_KIND_TOOLS_FILTERED", "EVENT_KIND_DETECTION",
        "EVENT_KIND_AUDIT", "EVENT_KIND_SENSOR", "EVENT_KIND_APPROVAL_CREATED", "EVENT_KIND_APPROVAL_DECIDED"}},
      {"tarnix.v1.ApprovalStatus",
       {"APPROVAL_STATUS_UNSPECIFIED", "APPROVAL_STATUS_PENDING", "APPROVAL_STATUS_APPROVED", "APPROVAL_STATUS_DENIED",
        "APPROVAL_STATUS_EXPIRED"}},
      {"tarnix.v1.PolicyChange.ChangeKind",
       {"CHANGE_KIND_UNSPECIFIED", "CHANGE_KIND_RULE_ADDED", "CHANGE_KIND_RULE_UPDATED", "CHANGE_KIND_RULE_DELETED",
        "CHANGE_KIND_POLICY_UPDATED"}},
  };
  return enums;
}

// Every service's methods in file order, as "/full.Service/Method(request)
// returns (response)", with "stream " before a streamed side.
const std::map<std::string, Strings>& Services() {
  // A std::map orders its keys alphabetically, so the services test looks each one up by full name
  // and counts them instead of relying on the map's order.
  static const std::map<std::string, Strings> services = {
      {"tarnix.v1.ApprovalService",
       {"/tarnix.v1.ApprovalService/SubmitApproval(tarnix.v1.SubmitApprovalRequest) returns "
        "(tarnix.v1.SubmitApprovalResponse)",
        "/tarnix.v1.ApprovalService/WatchDecision(tarnix.v1.WatchDecisionRequest) returns "
        "(stream tarnix.v1.ApprovalDecision)",
        "/tarnix.v1.ApprovalService/Decide(tarnix.v1.DecideRequest) returns (tarnix.v1.DecideResponse)",
        "/tarnix.v1.ApprovalService/ListPending(tarnix.v1.ListPendingRequest) returns "
        "(tarnix.v1.ListPendingResponse)"}},
      {"tarnix.v1.EventService",
       {"/tarnix.v1.EventService/PublishEvent(tarnix.v1.Event) returns (tarnix.v1.EventAck)",
        "/tarnix.v1.EventService/PublishBatch(tarnix.v1.EventBatch) returns (tarnix.v1.BatchAck)"}},
      {"tarnix.v1.InventoryService",
       {"/tarnix.v1.InventoryService/ReportInventory(tarnix.v1.InventoryReport) returns (tarnix.v1.InventoryAck)",
        "/tarnix.v1.InventoryService/SubmitToolSnapshot(tarnix.v1.ToolSnapshotRequest) returns "
        "(tarnix.v1.ToolSnapshotAck)",
        "/tarnix.v1.InventoryService/GetServerTools(tarnix.v1.GetServerToolsRequest) returns "
        "(tarnix.v1.GetServerToolsResponse)"}},
      {"tarnix.v1.EndpointInventoryService",
       {"/tarnix.v1.EndpointInventoryService/ReportAgentProcesses(tarnix.v1.AgentProcessReport) returns "
        "(tarnix.v1.AgentProcessReportAck)"}},
      {"tarnix.v1.PolicyService",
       {"/tarnix.v1.PolicyService/GetPolicy(tarnix.v1.GetPolicyRequest) returns (tarnix.v1.GetPolicyResponse)",
        "/tarnix.v1.PolicyService/StreamPolicyUpdates(tarnix.v1.StreamPolicyUpdatesRequest) returns "
        "(stream tarnix.v1.PolicyUpdate)"}},
  };
  return services;
}

// --- Descriptors as text ----------------------------------------------------

std::string TypeOf(const FieldDescriptor* f) {
  // A map field is a repeated field of a generated entry message, so it is printed from the
  // entry's key and value fields: dropped becomes "map<int32, string>", not a repeated entry type.
  if (f->is_map()) {
    const Descriptor* entry = f->message_type();
    return "map<" + TypeOf(entry->map_key()) + ", " + TypeOf(entry->map_value()) + ">";
  }
  std::string type;
  switch (f->type()) {
    // Message and enum types print as full names such as "tarnix.v1.Verdict"; scalar types print
    // as their proto names, such as "int64" or "bytes".
    case FieldDescriptor::TYPE_MESSAGE: type = f->message_type()->full_name(); break;
    case FieldDescriptor::TYPE_ENUM: type = f->enum_type()->full_name(); break;
    default: type = f->type_name();
  }
  // Repeated is tested only after the map branch, because a map field also counts as repeated.
  return f->is_repeated() ? "repeated " + type : type;
}

std::string Describe(const MethodDescriptor* m) {
  // Each streaming flag puts "stream " inside its own parentheses; e.g. StreamPolicyUpdates gives
  // "(stream tarnix.v1.PolicyUpdate)" on the response side only.
  return "/" + m->service()->full_name() + "/" + m->name() + "(" + (m->client_streaming() ? "stream " : "") +
         m->input_type()->full_name() + ") returns (" + (m->server_streaming() ? "stream " : "") +
         m->output_type()->full_name() + ")";
}

// Every message of the five files, nested ones included, map entries aside.
std::vector<const Descriptor*> AllMessages() {
  std::vector<const Descriptor*> out;
  // The generic lambda receives itself as its first argument, because a lambda cannot name itself
  // to recurse.
  auto visit = [&out](auto&& self, const Descriptor* d) -> void {
    // Map entry messages are generated for map fields; they are skipped along with anything nested
    // in them, and their shape is checked through TypeOf instead.
    if (d->options().map_entry()) return;
    out.push_back(d);
    // The walk is depth-first, each message listed before the messages nested in it.
    for (int i = 0; i < d->nested_type_count(); ++i) self(self, d->nested_type(i));
  };
  for (const FileSpec& spec : Files()) {
    // The walk starts only from each file's top-level messages; nested messages are reached
    // through them.
    for (int i = 0; i < spec.linked->message_type_count(); ++i) visit(visit, spec.linked->message_type(i));
  }
  return out;
}

// --- Tests ------------------------------------------------------------------

TEST(SchemaTest, FilesAreRegisteredUnderTheirNames) {
  for (const FileSpec& spec : Files()) {
    SCOPED_TRACE(spec.name);
    const FileDescriptor* file = spec.linked;
    EXPECT_EQ(file->name(), spec.name);
    // The pool must return the very same descriptor object, not merely one with the same name.
    EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(spec.name), file);
    EXPECT_EQ(file->package(), "tarnix.v1");
    // Proto3 gives plain scalar fields no presence, which the has_presence check in the messages
    // test depends on.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->extension_count(), 0);

    Strings imports, enums, messages, services;
    // Dependencies come back in import order, so the expected lists are compared in order.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    for (int i = 0; i < file->service_count(); ++i) {
      services.push_back(file->service(i)->name());
      // Each service must be declared in the file that lists it, not pulled in from an import.
      EXPECT_EQ(file->service(i)->file()->name(), spec.name);
    }
    EXPECT_EQ(imports, spec.imports);
    EXPECT_EQ(enums, spec.enums);
    EXPECT_EQ(messages, spec.messages);
    EXPECT_EQ(services, spec.services);
  }
}

TEST(SchemaTest, MessagesHaveExactlyTheirFields) {
  std::set<std::string> seen;
  for (const Descriptor* d : AllMessages()) {
    // Top-level names are unique in the package; PolicyChange has no nested message.
    SCOPED_TRACE(d->full_name());
    // The ASSERT ends the whole test at the first nested message, because the lookup below could
    // not find a nested message by its short name.
    ASSERT_EQ(d->full_name(), "tarnix.v1." + d->name()) << "unexpected nested message";
    seen.insert(d->name());
    auto want = Messages().find(d->name());
    // want->second is read below, so a missing table entry must stop the test before that.
    ASSERT_NE(want, Messages().end()) << "message missing from the table";

    Strings fields;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      SCOPED_TRACE(f->name());
      fields.push_back(f->name() + ": " + TypeOf(f));
      // E.g. Event's payload_json sits at index 7 and must be field 8.
      EXPECT_EQ(f->number(), i + 1) << "numbers run from 1 without gaps";
      // With the checks that follow, this rules out required, optional, oneof, default values,
      // custom JSON names and field options, so each field is plain singular or repeated proto3.
      EXPECT_NE(f->label(), FieldDescriptor::LABEL_REQUIRED);
      EXPECT_FALSE(f->has_optional_keyword());
      EXPECT_EQ(f->containing_oneof(), nullptr);
      EXPECT_FALSE(f->has_default_value());
      EXPECT_FALSE(f->has_json_name()) << "JSON names stay the standard lower-camel forms";
      // A size of 0 means no option at all was set in the field's options message.
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << "no field options";
      // Singular message fields tell absent from empty; scalars do not.
      EXPECT_EQ(f->has_presence(), !f->is_repeated() && f->type() == FieldDescriptor::TYPE_MESSAGE);
    }
    // Compares names, types and order together, so a field that is renamed, retyped or moved fails
    // here.
    EXPECT_EQ(fields, want->second);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    EXPECT_EQ(d->reserved_range_count(), 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u) << "no message options";
  }
  // Each name in seen has a table entry, so equal sizes (32 on each side) mean the schema and the
  // table hold the same messages.
  EXPECT_EQ(seen.size(), Messages().size()) << "a message of the table is not in the schema";
}

TEST(SchemaTest, EnumerationsHaveExactlyTheirValues) {
  // Gathers the files' top-level enumerations and those nested in any message, since ChangeKind
  // lives inside PolicyChange.
  std::vector<const EnumDescriptor*> all;
  for (const FileSpec& spec : Files()) {
    for (int i = 0; i < spec.linked->enum_type_count(); ++i) all.push_back(spec.linked->enum_type(i));
  }
  for (const Descriptor* d : AllMessages()) {
    for (int i = 0; i < d->enum_type_count(); ++i) all.push_back(d->enum_type(i));
  }
  // Counting first means an extra or missing enumeration fails before any lookup; the table holds
  // five.
  ASSERT_EQ(all.size(), Enums().size());
  for (const EnumDescriptor* e : all) {
    SCOPED_TRACE(e->full_name());
    auto want = Enums().find(e->full_name());
    ASSERT_NE(want, Enums().end());
    Strings values;
    for (int i = 0; i < e->value_count(); ++i) {
      values.push_back(e->value(i)->name());
      // Proto3 requires the first value to be 0; this also requires 0, 1, 2, ... with no gaps,
      // e.g. SEVERITY_CRITICAL must be 5.
      EXPECT_EQ(e->value(i)->number(), i);
    }
    EXPECT_EQ(values, want->second);
  }
}

TEST(SchemaTest, ServicesHaveExactlyTheirMethods) {
  // Tallies the services found in the files; equality with the table's five entries catches a
  // table service that no file declares.
  size_t count = 0;
  for (const FileSpec& spec : Files()) {
    for (int s = 0; s < spec.linked->service_count(); ++s) {
      const ServiceDescriptor* service = spec.linked->service(s);
      SCOPED_TRACE(service->full_name());
      auto want = Services().find(service->full_name());
      ASSERT_NE(want, Services().end());
      Strings methods;
      // Describe builds the same text form as the table, so a change of name, message type or
      // streaming side fails the comparison.
      for (int m = 0; m < service->method_count(); ++m) methods.push_back(Describe(service->method(m)));
      EXPECT_EQ(methods, want->second);
      ++count;
    }
  }
  EXPECT_EQ(count, Services().size());
}

// The tenant-scope checks ask requests for their tenant_id.
TEST(SchemaTest, TenantCarryingMessages) {
  // Collects every message that has a tenant_id field, whatever its number, and requires that
  // field to be a string.
  std::set<std::string> with_tenant;
  for (const Descriptor* d : AllMessages()) {
    if (const FieldDescriptor* f = d->FindFieldByName("tenant_id"); f != nullptr) {
      EXPECT_EQ(f->type(), FieldDescriptor::TYPE_STRING) << d->name();
      with_tenant.insert(d->name());
    }
  }
  // Set equality fails both for a message that loses tenant_id and for one that gains it,
  // including non-request messages such as PolicyUpdate and PolicySnapshot.
  EXPECT_EQ(with_tenant, (std::set<std::string>{"SubmitApprovalRequest", "WatchDecisionRequest", "DecideRequest",
                                                "ListPendingRequest", "PendingApproval", "Event", "InventoryReport",
                                                "ToolSnapshotRequest", "GetServerToolsRequest", "AgentProcessReport",
                                                "GetPolicyRequest", "StreamPolicyUpdatesRequest", "PolicyUpdate",
                                                "PolicySnapshot"}));
}

// What a receiver keeps when the sender's schema differs from its own.
TEST(SchemaTest, DecodingKeepsWhatItDoesNotKnow) {
  // An unknown decision and severity survive decoding with their numbers.
  tarnix::v1::Verdict v;
  // 9 is past DECISION_MONITOR_ONLY, which is 7; proto3 enumerations are open, so the number is
  // kept rather than dropped.
  v.set_decision(static_cast<tarnix::v1::Decision>(9));
  // 0 is the UNSPECIFIED value, which proto3 does not write to the wire; decoding still yields 0
  // as the default.
  v.set_severity(static_cast<tarnix::v1::Severity>(0));
  tarnix::v1::Verdict back;
  ASSERT_TRUE(back.ParseFromString(v.SerializeAsString()));
  EXPECT_EQ(back.decision(), 9);
  EXPECT_EQ(back.severity(), 0);

  // An absent verdict is not a verdict of zeros.
  tarnix::v1::Event absent, zeros;
  // mutable_verdict creates an empty sub-message and marks it present, so it is written as a
  // zero-length field and decodes as present.
  zeros.mutable_verdict();
  tarnix::v1::Event got;
  // ParseFromString clears got first, so the second parse below does not inherit the first one's
  // verdict.
  ASSERT_TRUE(got.ParseFromString(absent.SerializeAsString()));
  EXPECT_FALSE(got.has_verdict());
  ASSERT_TRUE(got.ParseFromString(zeros.SerializeAsString()));
  EXPECT_TRUE(got.has_verdict());

  // A field from a newer peer (here number 15, a string) is kept and sent on.
  tarnix::v1::EventAck ack;
  ack.set_event_id("e");
  // The extra field's raw bytes are appended after the known field's encoding, as a newer sender
  // would write them.
  std::string newer = ack.SerializeAsString() + std::string("\x7a\x02hi", 4);
  tarnix::v1::EventAck decoded;
  ASSERT_TRUE(decoded.ParseFromString(newer));
  EXPECT_EQ(decoded.event_id(), "e");
  // Unknown fields are written back after the known ones, so the output matches the input byte for
  // byte here because the unknown field came last.
  EXPECT_EQ(decoded.SerializeAsString(), newer);

  // Map keys at or below 0 decode like any other; a key given twice keeps one entry.
  tarnix::v1::AgentProcessReportAck first, second;
  (*first.mutable_dropped())[0] = "pid must be positive";
  (*first.mutable_dropped())[-7] = "pid must be positive";
  (*second.mutable_dropped())[-7] = "executable is required";
  tarnix::v1::AgentProcessReportAck merged;
  // Parsing two concatenated encodings merges them: map entries from the second replace those with
  // the same key, so key -7 ends with "executable is required", key 0 keeps its value, and 2
  // entries remain.
  ASSERT_TRUE(merged.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  EXPECT_EQ(merged.dropped().size(), 2u);
  EXPECT_EQ(merged.dropped().at(0), "pid must be positive");
  EXPECT_EQ(merged.dropped().at(-7), "executable is required");
}

}  // namespace
}  // namespace orvel::proto
