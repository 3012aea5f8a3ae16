// EventService: events published by clients become call, detection and
// audit rows by their kind, and tool calls also feed the call graph.
//
//   kind                         row
//   1-3 session kinds            the session, in the server database (none without one)
//   4-6 tool call kinds          a call-graph entry for a "tools/call" request, then a call row
//   7-8 tools list kinds         a call row
//   9   detection                a detection row
//   0, 10-13 and any other       an audit row
//
// An event is acknowledged only after its row is committed; a batch is
// written in transactions with a savepoint per event, so a refused event
// leaves the others stored. A long batch commits in parts so that other
// writes do not wait behind all of it (events::SQLiteRecorder); a part that
// fails (the database locked by another program past the busy timeout, the
// daemon stopping, the caller gone) is not stored, nor the events after
// it, and the answer counts the events of the parts committed (and those
// of the rest that were stored when sent before). An
// event naming an identifier the server database cannot hold (a session id
// that is not a UUID) is refused as InvalidArgument with the identifier
// named; any other refusal of the store is Internal. A tool call's graph
// nodes and edges are written in its event's transaction (its savepoint in
// a batch), so the call's row and its graph rows are kept
// together or not at all, and a graph write that fails fails the event; the
// engine's memory learns the call after the commit.
//
// An event sent again (the same event: see EventKey) is not stored a second
// time, alone or in a batch, and is answered as stored, also when nothing
// can be written at the moment (a read tells): a client may send again
// whatever was answered failed (its deadline passed, it cancelled, the
// database was locked by another program or the daemon stopped), since
// such a failure may come after the commit, or after some parts of a batch
// were committed.
//
// Before anything is stored, an event whose identifiers or names (its own
// and its session's, the tool and method of a tool call, an audit's action
// and resource, a session record's names, a verdict's rules and labels)
// pass the sizes of limits.h is refused InvalidArgument naming the field;
// in a batch it counts as rejected.
#include "tarnix/v1/events.grpc.pb.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/controlplane/grpc_common.h"
#include "internal/controlplane/grpc_services.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/session/pg_store.h"
#include "internal/storage/postgres/values.h"
#include "internal/storage/sqlite/handle.h"
#include "pkg/proto/verdict_mapping.h"

namespace orvel::controlplane {
namespace {

using tarnix::v1::Event;

constexpr std::string_view kPublishEvent = "/tarnix.v1.EventService/PublishEvent";
constexpr std::string_view kPublishBatch = "/tarnix.v1.EventService/PublishBatch";

bool IsToolCallKind(int kind) { return kind >= 4 && kind <= 6; }

types::Verdict VerdictOf(const Event& ev) { return proto::FromRPCVerdict(ev.has_verdict() ? &ev.verdict() : nullptr); }

// The member `name` (exact) of `obj` when it is a non-empty text, else
// `fallback`.
std::string TextMember(const base::Json& obj, const char* name, std::string_view fallback) {
  auto it = obj.find(name);
  if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return std::string(fallback);
}

// The event's identifiers and its verdict's texts within their sizes.
grpc::Status CheckEvent(const Event& ev) {
  if (auto st = CheckNames({{"event_id", ev.event_id()},
                            {"tenant_id", ev.tenant_id()},
                            {"agent_id", ev.agent_id()},
                            {"session_id", ev.session_id()},
                            {"server_id", ev.server_id()}});
      !st.ok()) {
    return st;
  }
  return ev.has_verdict() ? CheckVerdict("verdict", ev.verdict()) : grpc::Status::OK;
}

// The key of an event (events::CallRecord::event_key and the others): a
// SHA-256 digest of every field the client sent, the tenant as resolved
// (the claims' when the event named none), each field's length before it.
// Two events are the same event when they agree in all of them; that is
// what one sent again does, and nothing else does:
//   kinds 4-8, a call: event_id is the call's, and its row's identifier
//     (a fresh one without it). The event sent again finds the row holding
//     its key: answered as stored, no second row, and no graph rows or
//     graph memory again. Another event naming a stored call (another
//     kind, verdict or payload under the same event_id) finds none and is
//     refused as before, the identifier taken: one call, one row.
//   kind 9, a detection: event_id names the call it concerns, so several
//     detections share it; they differ in their verdict, payload, time or
//     session and are each stored, each under a fresh identifier. The same
//     detection sent again is stored once.
//   audit kinds (0, 10-13 and any other number; sensor events are 11):
//     as detections, event_id being the event's own or empty.
//   kinds 1-3, a session: saved under the session's identifier (only with
//     a server database), which saving again only updates.
// An event without an event_id and with a timestamp of 0 or below (stored
// with the time it came) has nothing that tells it sent again from a new
// observation alike in every field, a heartbeat or a sensor reading sent
// each minute: it has no key (KeyOf), and each is stored, as copies in one
// batch are. Rows stored before keys were kept hold none; a call among
// them is found by its content when sent again (events::SQLiteRecorder).
std::string EventKey(const Event& ev, std::string_view tenant) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  auto field = [&](std::string_view bytes) {
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(static_cast<uint64_t>(bytes.size()) >> (8 * i));
    EVP_DigestUpdate(md.get(), length, sizeof length);
    EVP_DigestUpdate(md.get(), bytes.data(), bytes.size());
  };
  // The version of this layout, so that a later one never meets it.
  field("orvel event key 1");
  field(tenant);
  field(std::to_string(static_cast<int>(ev.kind())));
  field(ev.event_id());
  field(ev.agent_id());
  field(ev.session_id());
  field(ev.server_id());
  field(std::to_string(ev.timestamp()));
  field(ev.payload_json());
  // Absent and empty verdicts are told apart (absent reads as "allow").
  field(ev.has_verdict() ? "verdict" : "no verdict");
  field(ev.has_verdict() ? ev.verdict().SerializeAsString() : std::string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(md.get(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Whether the event has what tells it sent again from a new one: an
// event_id or a time of its own.
bool Keyed(const Event& ev) { return !ev.event_id().empty() || ev.timestamp() > 0; }

// The key of the event's row: EventKey, or empty for an event that has
// none (Keyed).
std::string KeyOf(const Event& ev, std::string_view tenant) { return Keyed(ev) ? EventKey(ev, tenant) : std::string(); }

// The kind of row an event of kinds 4-13 (and any other number) makes;
// none for the session kinds.
std::optional<events::RowKind> RowKindOf(const Event& ev) {
  const int kind = static_cast<int>(ev.kind());
  if (kind >= 1 && kind <= 3) return std::nullopt;
  return kind >= 4 && kind <= 8 ? events::RowKind::kCall
         : kind == 9            ? events::RowKind::kDetection
                                : events::RowKind::kAudit;
}

// The identifier of the row `ev` was stored as when it was sent before,
// else empty: an event whose write failed now (its batch could not begin
// or commit a part, say) is still stored when it was sent and stored
// before, and counts as accepted. It only reads.
std::string StoredBefore(const base::Context& ctx, events::Recorder& recorder, const Event& ev,
                         std::string_view tenant) {
  const std::optional<events::RowKind> kind = RowKindOf(ev);
  if (!kind || !Keyed(ev)) return {};
  auto stored = recorder.StoredAs(ctx, *kind, EventKey(ev, tenant));
  return stored.ok() ? *stored : std::string();
}

// A record refused by the store: the caller's input at fault when it names
// an identifier the database cannot hold, the daemon's failure otherwise.
grpc::Status Refused(std::string_view what, const base::Error& err) {
  std::string message = std::string(what) + ": " + err.message();
  if (err.Is(postgres::ErrNotUUID())) return InvalidArgument(std::move(message));
  return Internal(std::move(message));
}

}  // namespace

grpc::Status Server::EventRPC::PublishEvent(grpc::ServerContext* ctx, const Event* request, tarnix::v1::EventAck* ack) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, kPublishEvent, *request, &claims); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  const auto call = Call(*ctx);
  std::string stored;
  if (auto st = Record(call, cp_.event_recorder_.get(), *request, tenant, {}, &stored); !st.ok()) {
    // Not written now, but stored when it was sent before.
    if (st.error_code() == grpc::StatusCode::INVALID_ARGUMENT || cp_.event_recorder_ == nullptr) return st;
    stored = StoredBefore(call, *cp_.event_recorder_, *request, tenant);
    if (stored.empty()) return st;
  }
  // The event's own identifier, else the row's, else a fresh one (nothing
  // was stored that it could name).
  if (!request->event_id().empty()) {
    ack->set_event_id(request->event_id());
  } else {
    ack->set_event_id(!stored.empty() ? stored : base::NewUUID());
  }
  return grpc::Status::OK;
}

grpc::Status Server::EventRPC::PublishBatch(grpc::ServerContext* ctx, const tarnix::v1::EventBatch* request,
                                            tarnix::v1::BatchAck* ack) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, kPublishBatch, *request, &claims); !st.ok()) return st;
  const int n = request->events_size();
  if (n > kMaxBatchEvents) {
    return InvalidArgument("batch holds " + std::to_string(n) + " events; at most " + std::to_string(kMaxBatchEvents) +
                           " are taken");
  }
  const auto call = Call(*ctx);
  // What became of each event: refused, recorded in the part under way, or
  // accepted (its part committed, or acknowledged without a row).
  enum class End : uint8_t { kNotReached, kRefused, kRecorded, kAccepted };
  std::vector<End> ends(static_cast<size_t>(n), End::kNotReached);
  std::vector<size_t> part;  // the events recorded in the part under way
  std::optional<graph::CallsInTx> with_rows;
  if (cp_.graph_engine_) with_rows.emplace(*cp_.graph_engine_);
  std::vector<graph::CallRecord> after;
  const GraphFeed feed{.with_rows = with_rows ? &*with_rows : nullptr, .after = &after};
  auto record_all = [&](events::Recorder* recorder) {
    for (int i = 0; i < n; ++i) {
      const Event& ev = request->events(i);
      End& end = ends[static_cast<size_t>(i)];
      end = End::kRefused;
      std::string tenant;
      if (!RPCTenantID(claims, ev.tenant_id(), &tenant).ok()) continue;
      std::string stored;
      if (Record(call, recorder, ev, tenant, feed, &stored).ok()) {
        end = End::kRecorded;
        part.push_back(static_cast<size_t>(i));
      }
    }
  };
  auto accept_part = [&] {
    for (size_t i : part) ends[i] = End::kAccepted;
    part.clear();
  };
  if (events::Recorder* recorder = cp_.event_recorder_.get()) {
    // At each commit of the batch (it may commit in parts): the graph's
    // node changes held back for the part, written with it; once it is
    // committed its events count as accepted and memory learns its calls.
    events::BatchCommits commits{.after = [&] {
      accept_part();
      if (with_rows) with_rows->Commit();
    }};
    if (with_rows) commits.before = [&](sqlite::Tx& tx) { return with_rows->Finish(tx); };
    base::Status st = recorder->RecordBatch(
        call, [&](events::Recorder& batch) { record_all(&batch); }, commits);
    if (!st.ok()) {
      // The part that failed, and the events after it (each answered with
      // the batch's error), are not stored now; those stored when they
      // were sent before are, and count.
      for (int i = 0; i < n; ++i) {
        End& end = ends[static_cast<size_t>(i)];
        std::string tenant;
        if (end == End::kAccepted || !RPCTenantID(claims, request->events(i).tenant_id(), &tenant).ok()) continue;
        if (!StoredBefore(call, *recorder, request->events(i), tenant).empty()) end = End::kAccepted;
      }
    }
    // A file system without room is logged by the database's own report,
    // once a minute, not once per batch; a caller who has gone knows.
    if (!st.ok() && !st.error().Is(sqlite::ErrNoSpace()) && call.ctx().Err().ok()) {
      cp_.logger_.Warn("control-plane: event batch not stored",
                       {{"events", n},
                        {"stored", static_cast<int64_t>(std::count(ends.begin(), ends.end(), End::kAccepted))},
                        {"error", st.error()}});
    }
  } else {
    record_all(nullptr);
    accept_part();
  }
  // Outside the batch's transaction: the graph's own writes need the
  // database's write lock too.
  for (const graph::CallRecord& c : after) (void)cp_.graph_engine_->RecordCall(call, c);
  const auto accepted = static_cast<int32_t>(std::count(ends.begin(), ends.end(), End::kAccepted));
  ack->set_accepted(accepted);
  ack->set_rejected(n - accepted);
  return grpc::Status::OK;
}

grpc::Status Server::EventRPC::RecordSession(const base::Context& ctx, const Event& ev, const std::string& tenant) {
  if (!cp_.db_ || ev.payload_json().empty()) return grpc::Status::OK;
  auto parsed = base::ParseJson(ev.payload_json());
  if (!parsed.ok()) return grpc::Status::OK;
  auto session = mcp::Session::FromJson(*parsed);
  if (!session.ok()) return grpc::Status::OK;  // not a session record: nothing to keep
  if (auto st = CheckNames({{"payload_json.ID", session->id},
                            {"payload_json.ExternalID", session->external_id},
                            {"payload_json.TenantID", session->tenant_id},
                            {"payload_json.AgentID", session->agent_id},
                            {"payload_json.ServerID", session->server_id},
                            {"payload_json.Transport", session->transport},
                            {"payload_json.ProtocolVersion", session->protocol_version},
                            {"payload_json.ClientInfo.name", session->client_info.name},
                            {"payload_json.ClientInfo.version", session->client_info.version},
                            {"payload_json.ServerInfo.name", session->server_info.name},
                            {"payload_json.ServerInfo.version", session->server_info.version}});
      !st.ok()) {
    return st;
  }
  if (auto st = CheckSize("payload_json.QuarantineReason", session->quarantine_reason, kMaxTextBytes); !st.ok()) {
    return st;
  }
  if (session->id.empty()) session->id = ev.session_id();
  if (session->tenant_id.empty()) session->tenant_id = tenant;
  if (session->agent_id.empty()) session->agent_id = ev.agent_id();
  if (session->server_id.empty()) session->server_id = ev.server_id();
  if (base::Status st = session::PGStore(cp_.db_->Pool(), *cp_.clock_).Save(ctx, *session); !st.ok()) {
    return Refused("record session", st.error());
  }
  return grpc::Status::OK;
}

grpc::Status Server::EventRPC::Record(const base::Context& ctx, events::Recorder* recorder, const Event& ev,
                                      const std::string& tenant, GraphFeed graph, std::string* stored) {
  if (auto st = CheckEvent(ev); !st.ok()) return st;
  const std::optional<base::Time> at = RPCEventTime(ev.timestamp(), *cp_.clock_);
  if (!at) return InvalidArgument("timestamp " + std::to_string(ev.timestamp()) + " out of range");
  const int kind = static_cast<int>(ev.kind());
  const std::string& payload = ev.payload_json();

  if (kind >= 1 && kind <= 3) return RecordSession(ctx, ev, tenant);

  if (kind >= 4 && kind <= 8) {
    std::optional<graph::CallRecord> graph_call;
    if (IsToolCallKind(kind)) {
      if (auto st = GraphCall(ctx, ev, tenant, *at, &graph_call); !st.ok()) return st;
    }
    // Without rows stored with the call, the graph entry is fed whatever
    // becomes of the row, after it (or, in a batch, after the commit): the
    // graph's own transaction then does not wait for the row's.
    auto feed_graph = [&] {
      if (!graph_call) return;
      if (graph.after != nullptr) {
        graph.after->push_back(std::move(*graph_call));
      } else {
        (void)cp_.graph_engine_->RecordCall(ctx, *graph_call);
      }
    };
    if (recorder == nullptr) {
      feed_graph();
      return grpc::Status::OK;
    }
    events::CallRecord rec;
    rec.id = ev.event_id();  // empty: a fresh one
    rec.event_key = KeyOf(ev, tenant);
    rec.session_id = ev.session_id();
    rec.tenant_id = tenant;
    rec.agent_id = ev.agent_id();
    rec.server_id = ev.server_id();
    rec.method = IsToolCallKind(kind) ? "tools/call" : "tools/list";
    rec.request_payload = payload;
    rec.verdict = VerdictOf(ev);
    rec.called_at = *at;
    rec.called_at_sent = ev.timestamp() > 0;
    if (graph_call && recorder->StoresDerivedRows()) {
      std::optional<graph::CallsInTx> own;
      graph::CallsInTx& calls = graph.with_rows != nullptr ? *graph.with_rows : own.emplace(*cp_.graph_engine_);
      bool written = false;
      auto id = recorder->RecordCallWith(ctx, rec, [&](sqlite::Tx& tx) -> base::Status {
        written = true;
        if (auto st = calls.Write(tx, *graph_call); !st.ok()) return st;
        return own ? own->Finish(tx) : base::OkStatus();  // a batch finishes once, after its last event
      });
      if (!id.ok()) return Refused("record call", id.error());
      // Acknowledged without a row, as before; a call stored before (sent
      // again) is known to the graph already.
      if (!written && id->empty()) calls.Keep(*graph_call);
      if (own) own->Commit();
      *stored = *id;
      return grpc::Status::OK;
    }
    auto id = recorder->RecordCall(ctx, rec);
    feed_graph();
    if (!id.ok()) return Refused("record call", id.error());
    *stored = *id;
    return grpc::Status::OK;
  }

  if (kind == 9) {
    if (recorder == nullptr) return grpc::Status::OK;
    events::DetectionRecord rec;
    rec.event_key = KeyOf(ev, tenant);
    rec.call_id = ev.event_id();
    rec.session_id = ev.session_id();
    rec.tenant_id = tenant;
    rec.server_id = ev.server_id();
    rec.verdict = VerdictOf(ev);
    rec.created_at = *at;
    // The payload goes into the evidence as JSON; one that is not JSON
    // fails the event, unless the recorder would keep no row anyway (an
    // "allow" verdict, no tenant).
    // Nesting is bounded as for free-form values, numbers are kept as sent:
    // the evidence is written out by a writer that recurses per level, so a
    // deeper value is dropped while reading and fails the event.
    base::Json evidence_payload;
    if (!payload.empty()) {
      bool too_deep = false;
      auto bounded = [&too_deep](int depth, base::Json::parse_event_t event, base::Json&) {
        if ((event == base::Json::parse_event_t::object_start || event == base::Json::parse_event_t::array_start) &&
            depth >= base::kMaxFreeFormDepth) {
          too_deep = true;
          return false;
        }
        return !too_deep;
      };
      auto parsed = base::ParseJson(payload, bounded);
      if (parsed.ok() && too_deep) parsed = base::Error::New("json: exceeded max depth");
      if (parsed.ok()) {
        evidence_payload = std::move(*parsed);
      } else if (rec.verdict->decision != types::kDecisionAllow && !tenant.empty()) {
        return Internal("record detection: marshal evidence: " + parsed.error().message());
      }
    }
    rec.evidence.emplace();
    rec.evidence->emplace("payload", std::move(evidence_payload));
    auto id = recorder->RecordDetection(ctx, rec);
    if (!id.ok()) return Refused("record detection", id.error());
    *stored = *id;
    return grpc::Status::OK;
  }

  if (recorder == nullptr) return grpc::Status::OK;
  // Any payload that is not a JSON object reads as an empty one.
  base::Json obj = base::Json::object();
  if (!payload.empty()) {
    auto parsed = base::ParseFreeFormJson(payload);
    if (parsed.ok() && parsed->is_object()) obj = std::move(*parsed);
  }
  events::AuditRecord rec;
  rec.tenant_id = tenant;
  rec.actor_id = ev.agent_id();
  rec.actor_kind = TextMember(obj, "actor_kind", "agent");
  rec.action = TextMember(obj, "action", "event.publish");
  rec.resource_kind = TextMember(obj, "resource_kind", "event");
  rec.resource_id = TextMember(obj, "resource_id", ev.event_id());
  rec.ip_address = TextMember(obj, "ip_address", "");
  if (auto st = CheckNames({{"payload_json.actor_kind", rec.actor_kind},
                            {"payload_json.action", rec.action},
                            {"payload_json.resource_kind", rec.resource_kind},
                            {"payload_json.resource_id", rec.resource_id},
                            {"payload_json.ip_address", rec.ip_address}});
      !st.ok()) {
    return st;
  }
  // The row's identifier, which names the event without an event_id of
  // its own: a fresh one, or the row's that holds the event sent before.
  rec.id = base::NewUUID();
  rec.event_key = KeyOf(ev, tenant);
  obj["event_kind"] = kind;
  rec.payload.emplace();
  for (auto& [key, value] : obj.items()) rec.payload->emplace(key, std::move(value));
  auto id = recorder->RecordAuditRow(ctx, rec);
  if (!id.ok()) return Refused("record audit", id.error());
  *stored = std::move(*id);
  return grpc::Status::OK;
}

grpc::Status Server::EventRPC::GraphCall(const base::Context& ctx, const Event& ev, const std::string& tenant,
                                         base::Time at, std::optional<graph::CallRecord>* call) const {
  if (!cp_.graph_engine_ || ev.session_id().empty() || ev.server_id().empty() || ev.payload_json().empty()) {
    return grpc::Status::OK;
  }
  auto msg = mcp::JSONRPCMessage::Parse(ev.payload_json());
  if (!msg.ok()) return grpc::Status::OK;
  if (auto st = CheckSize("payload_json.method", msg->method, kMaxNameBytes); !st.ok()) return st;
  if (msg->method != "tools/call") return grpc::Status::OK;
  auto params = mcp::ParseToolCallParams(msg->params.value_or(""));
  if (!params.ok() || base::TrimSpace(params->name).empty()) return grpc::Status::OK;
  // The tool's name becomes a node of the graph.
  if (auto st = CheckSize("payload_json.params.name", params->name, kMaxNameBytes); !st.ok()) return st;
  std::string agent = ev.agent_id();
  if (agent.empty()) {
    if (!cp_.session_manager_) return grpc::Status::OK;
    auto session = cp_.session_manager_->Get(ctx, ev.session_id());
    if (!session.ok() || !*session || (*session)->agent_id.empty()) return grpc::Status::OK;
    agent = (*session)->agent_id;
  }
  *call = graph::CallRecord{.tenant_id = tenant,
                            .agent_id = std::move(agent),
                            .session_id = ev.session_id(),
                            .server_id = ev.server_id(),
                            .tool_name = std::move(params->name),
                            .time = at};
  return grpc::Status::OK;
}

}  // namespace orvel::controlplane
