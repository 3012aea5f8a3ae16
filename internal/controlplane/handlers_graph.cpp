// The call graph over REST: one session's graph, the graph around one agent,
// and the analysis of one agent across its sessions.
//
// A graph can be large (a session of thousands of calls answers megabytes):
// the two graph answers are read and written as deferred work, off the
// threads that read requests (httpserver::Response::deferred), so that a
// client pulling one holds up no other request. The session graph's text
// is written by the store from its rows.
#include <string>
#include <vector>

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {
namespace {

// The answer without a graph engine: both lists empty.
constexpr std::string_view kNoGraph = R"({"nodes":[],"edges":[]})";

// The JSON answer of a graph query: its text and a line feed, or 500 "graph
// query failed".
void WriteGraphAnswer(httpserver::Response& res, base::Result<std::string> text) {
  if (!text.ok()) return WriteJSONError(res, 500, "graph query failed");
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::move(*text);
  res.body.push_back('\n');
}

}  // namespace

void Server::HandleGetSessionGraph(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!graph_engine_) return WriteGraphAnswer(res, std::string(kNoGraph));
  res.deferred = [engine = graph_engine_, session = std::string(URLParam(req, "id")), tenant = *tenant](Response& r) {
    WriteGraphAnswer(r, engine->SessionGraphAnswer(base::Context(), session, tenant));
  };
}

void Server::HandleGetAgentGraph(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!graph_engine_) return WriteGraphAnswer(res, std::string(kNoGraph));
  base::Time since = clock_->Now().Add(-std::chrono::hours(24));
  // RFC 3339 only (not SQLite's blank form); anything else is ignored.
  if (auto text = req.Query("since"); text && text->size() > 10 && ((*text)[10] == 'T' || (*text)[10] == 't')) {
    if (auto parsed = base::Time::Parse(*text); parsed.ok()) since = *parsed;
  }
  res.deferred = [engine = graph_engine_, agent = std::string(URLParam(req, "id")), since, tenant = *tenant](Response& r) {
    auto g = engine->GetAgentGraph(base::Context(), agent, since);
    WriteGraphAnswer(r, g.ok() ? graph::GraphAnswerJson(*g, tenant) : base::Result<std::string>(g.error()));
  };
}

void Server::HandleAnalyzeAgent(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!graph_engine_) return WriteJSON(res, 200, graph::AgentSignal{});
  auto signal = graph_engine_->AnalyzeAgent(base::Context(), *tenant, URLParam(req, "id"));
  if (!signal.ok()) return WriteJSONError(res, 500, "agent analysis failed");
  WriteJSON(res, 200, *signal);
}

}  // namespace orvel::controlplane
