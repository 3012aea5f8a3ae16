// The endpoint agent's process reports: ReportAgentProcesses stores each
// host's active set, GET "/api/v1/agents/endpoints" lists a tenant's recent
// rows, the age-out worker deletes stale ones, and the host-presence table
// counts the hosts that reported lately.
//
// A report's texts come from the machine, in any size: the daemon keeps of
// each what the agent keeps (redact/cut.h), whoever sent it. A command line
// is masked whole and then cut to kMaxTextBytes; the executables, the host
// name, the signals and the endpoints' texts are cut there too. Its
// identifiers (tenant, host) past kMaxNameBytes refuse the report.
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/ticker.h"
#include "internal/controlplane/grpc_services.h"
#include "internal/controlplane/helpers.h"
#include "internal/redact/cut.h"

namespace orvel::controlplane {
namespace {

constexpr std::string_view kReportAgentProcesses = "/tarnix.v1.EndpointInventoryService/ReportAgentProcesses";

// The window of the list without `since`.
constexpr base::Duration kDefaultListWindow = std::chrono::minutes(5);

bool IsHostOS(std::string_view os) { return os == "linux" || os == "darwin" || os == "windows"; }

bool IsClassificationHint(std::string_view hint) {
  return hint.empty() || hint == endpointinventory::kClassificationEnterpriseManaged ||
         hint == endpointinventory::kClassificationShadowAgent ||
         hint == endpointinventory::kClassificationSuspicious || hint == endpointinventory::kClassificationMalicious;
}

// The key of the host-presence table: tenant, NUL, host.
std::string PresenceKey(std::string_view tenant, std::string_view host) {
  std::string key(tenant);
  key.push_back('\0');
  key.append(host);
  return key;
}

// The process, or the reason it is dropped.
std::variant<endpointinventory::ReportedProcess, std::string> Judge(const tarnix::v1::AgentProcessSeen& p) {
  if (p.pid() < 1) return std::string("pid must be > 0");
  if (p.executable().empty()) return std::string("executable required");
  if (p.last_seen() < p.first_seen()) return std::string("last_seen before first_seen");
  if (!IsClassificationHint(p.classification_hint())) {
    return "invalid classification_hint " + base::Quote(p.classification_hint());
  }
  const std::optional<base::Time> first = WireTime(p.first_seen());
  if (!first) return std::string("first_seen out of range");
  const std::optional<base::Time> last = WireTime(p.last_seen());
  if (!last) return std::string("last_seen out of range");
  endpointinventory::ReportedProcess out;
  out.pid = p.pid();
  out.ppid = p.ppid();
  out.executable = redact::KeptText(p.executable());
  // A reporter that did not mask its command lines must not have their
  // secrets stored and served: masked here whatever the agent did.
  out.cmdline = redact::KeptCommandLine(p.cmdline());
  out.parent_executable = redact::KeptText(p.parent_executable());
  out.detection_signals.reserve(p.detection_signals_size());
  for (const std::string& signal : p.detection_signals()) out.detection_signals.push_back(redact::KeptText(signal));
  out.established_endpoints.reserve(p.established_endpoints_size());
  for (const auto& e : p.established_endpoints()) {
    out.established_endpoints.push_back(
        {redact::KeptText(e.remote_host()), e.remote_port(), redact::KeptText(e.protocol())});
  }
  out.first_seen = *first;
  out.last_seen = *last;
  out.classification_hint = p.classification_hint();
  return out;
}

// One row of the list's answer; every key always present.
void WriteEndpoint(base::JsonWriter& w, const endpointinventory::AgentProcess& p) {
  w.BeginObject();
  w.Key("id").String(p.id);
  w.Key("tenant_id").String(p.tenant_id);
  w.Key("host_id").String(p.host_id);
  w.Key("host_name").String(p.host_name);
  w.Key("host_os").String(p.host_os);
  w.Key("pid").Int(p.pid);
  w.Key("ppid").Int(p.ppid);
  w.Key("executable").String(p.executable);
  w.Key("cmdline").String(p.cmdline);
  w.Key("parent_executable").String(p.parent_executable);
  w.Key("detection_signals").BeginArray();
  for (const std::string& s : p.detection_signals) w.String(s);
  w.EndArray();
  w.Key("established_endpoints").BeginArray();
  for (const endpointinventory::Endpoint& e : p.established_endpoints) e.WriteJson(w);
  w.EndArray();
  w.Key("classification").String(p.classification);
  w.Key("first_seen_at").String(p.first_seen_at.FormatRFC3339Nano());
  w.Key("last_seen_at").String(p.last_seen_at.FormatRFC3339Nano());
  w.EndObject();
}

// The list's answer: {"processes":[...],"total":n}, with "note" first when
// there is one.
struct EndpointList {
  std::string_view note;
  std::span<const endpointinventory::AgentProcess> rows;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    if (!note.empty()) w.Key("note").String(note);
    w.Key("processes").BeginArray();
    for (const auto& p : rows) WriteEndpoint(w, p);
    w.EndArray();
    w.Key("total").Int(static_cast<int64_t>(rows.size()));
    w.EndObject();
  }
};

// `since` of the list: RFC 3339 (with or without a fraction), else whole
// Unix seconds; none for anything else or a time outside the years 0000
// to 9999.
std::optional<base::Time> ParseSince(std::string_view text) {
  // RFC 3339 only: a "T" between date and time (the reader also takes
  // SQLite's form, which is not offered here).
  if (text.size() > 10 && text[10] == 'T') {
    if (auto t = base::Time::Parse(text); t.ok()) return *t;
    return std::nullopt;
  }
  auto seconds = base::ParseInt(text);
  if (!seconds.ok() || *seconds < std::numeric_limits<int64_t>::min() / 1000 ||
      *seconds > std::numeric_limits<int64_t>::max() / 1000) {
    return std::nullopt;
  }
  return WireTime(*seconds * 1000);
}

}  // namespace

grpc::Status Server::EndpointRPC::ReportAgentProcesses(grpc::ServerContext* ctx,
                                                       const tarnix::v1::AgentProcessReport* request,
                                                       tarnix::v1::AgentProcessReportAck* ack) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, kReportAgentProcesses, *request, &claims); !st.ok()) return st;
  endpointinventory::Store* store = cp_.endpoint_store_.get();
  if (store == nullptr) return {grpc::StatusCode::UNIMPLEMENTED, "endpoint inventory store not configured"};
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (request->host_id().empty()) return InvalidArgument("host_id is required");
  // Each is kept as a key of the host-presence table.
  if (auto st = CheckNames({{"host_id", request->host_id()}, {"tenant_id", request->tenant_id()}}); !st.ok()) {
    return st;
  }
  if (!IsHostOS(request->host_os())) {
    return InvalidArgument("host_os " + base::Quote(request->host_os()) + " not supported (linux|darwin|windows)");
  }
  if (request->processes_size() > kMaxReportProcesses) {
    return InvalidArgument("report holds " + std::to_string(request->processes_size()) + " processes; at most " +
                           std::to_string(kMaxReportProcesses) + " are taken");
  }
  cp_.NoteHostPresence(tenant, request->host_id(), cp_.clock_->Now());

  endpointinventory::Report report;
  report.tenant_id = tenant;
  report.host_id = request->host_id();
  report.host_name = redact::KeptText(request->host_name());
  report.host_os = request->host_os();
  report.processes.reserve(request->processes_size());
  auto& dropped = *ack->mutable_dropped();
  for (const tarnix::v1::AgentProcessSeen& p : request->processes()) {
    auto judged = Judge(p);
    if (auto* reason = std::get_if<std::string>(&judged)) {
      dropped[p.pid()] = std::move(*reason);
    } else {
      report.processes.push_back(std::move(std::get<endpointinventory::ReportedProcess>(judged)));
    }
  }

  const auto call = Call(*ctx);
  if (base::Status st = store->UpsertReport(call, report); !st.ok()) {
    cp_.logger_.Error("endpoint_inventory: upsert failed", {{"tenant_id", tenant},
                                                            {"host_id", request->host_id()},
                                                            {"process_count", report.processes.size()},
                                                            {"error", st.error()}});
    return Internal("upsert: " + st.error().message());
  }
  auto count = store->CountActive(call, tenant);
  if (!count.ok()) {
    cp_.logger_.Warn("endpoint_inventory: count after upsert failed",
                     {{"tenant_id", tenant}, {"error", count.error()}});
  }
  ack->set_active_set_size(count.ok() ? static_cast<int32_t>(std::min<int64_t>(*count, INT32_MAX)) : 0);
  return grpc::Status::OK;
}

void Server::HandleListAgentEndpoints(Request& req, Response& res) {
  if (!endpoint_store_) {
    WriteJSON(res, 200, EndpointList{.note = "endpoint inventory store not configured", .rows = {}});
    return;
  }
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) {
    WriteJSONError(res, 403, tenant.error().message());
    return;
  }
  if (tenant->empty()) {
    WriteJSONError(res, 400, "tenant_id query parameter is required in dev mode");
    return;
  }
  base::Time since = clock_->Now().Add(-kDefaultListWindow);
  if (std::string_view text = req.QueryValue("since"); !text.empty()) {
    auto parsed = ParseSince(text);
    if (!parsed) {
      WriteJSONError(res, 400, "since must be RFC3339 timestamp or unix seconds integer");
      return;
    }
    since = *parsed;
  }
  auto rows = endpoint_store_->ListActiveByTenant(base::Context(), *tenant, since);
  if (!rows.ok()) {
    logger_.Error("endpoint_inventory: list active failed", {{"tenant_id", *tenant}, {"error", rows.error()}});
    WriteJSONError(res, 500, "list failed");
    return;
  }
  WriteJSON(res, 200, EndpointList{.note = {}, .rows = *rows});
}

std::jthread Server::StartEndpointAgeOutWorker(const base::Context& ctx, base::Duration interval,
                                               base::Duration threshold) {
  if (!endpoint_store_) {
    logger_.Info("endpoint_inventory: age-out worker not started (no store configured)");
    return {};
  }
  if (interval <= base::Duration::zero()) interval = std::chrono::seconds(30);
  if (threshold <= base::Duration::zero()) threshold = std::chrono::seconds(60);
  // The task ends with `ctx` or when its thread is asked to stop.
  const base::Context task = base::Context::WithCancel(ctx);
  return std::jthread([this, task, interval, threshold, store = endpoint_store_](std::stop_token stop) {
    std::stop_callback cancel(stop, [&task] { task.Cancel(); });
    logger_.Info("endpoint_inventory: age-out worker started", {{"interval", interval}, {"threshold", threshold}});
    base::RunEvery(task, interval, [&] {
      auto n = store->AgeOut(task, threshold);
      if (!n.ok()) {
        logger_.Warn("endpoint_inventory: age-out cycle failed", {{"error", n.error()}});
      } else if (*n > 0) {
        logger_.Debug("endpoint_inventory: aged out rows", {{"count", *n}, {"threshold", threshold}});
      }
      // Hosts that stopped reporting leave the presence table here too, not
      // only when the dashboard counts them.
      ActiveHostCount("", clock_->Now().Add(-kActiveHostWindow));
    });
    logger_.Info("endpoint_inventory: age-out worker stopping");
  });
}

void Server::NoteHostPresence(std::string_view tenant, std::string_view host, base::Time at) {
  if (tenant.empty() || host.empty()) return;
  std::string key = PresenceKey(tenant, host);
  std::lock_guard lock(host_presence_mu_);
  host_presence_.insert_or_assign(std::move(key), at);
}

int64_t Server::ActiveHostCount(std::string_view tenant, base::Time since) {
  const std::string prefix = PresenceKey(tenant, "");
  int64_t count = 0;
  std::lock_guard lock(host_presence_mu_);
  for (auto it = host_presence_.begin(); it != host_presence_.end();) {
    if (it->second < since) {
      it = host_presence_.erase(it);
      continue;
    }
    if (!tenant.empty() && it->first.starts_with(prefix)) ++count;
    ++it;
  }
  return count;
}

}  // namespace orvel::controlplane
