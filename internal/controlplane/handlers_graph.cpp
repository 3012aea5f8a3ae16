// The call graph over REST: one session's graph, the graph around one agent,
// and the analysis of one agent across its sessions.
#include <string>
#include <vector>

#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {
namespace {

// {"nodes": [...], "edges": [...]}. Unfiltered, an empty edge list means
// "no edge found" and is written as null; filtered by a tenant, both lists
// are lists.
struct GraphAnswer {
  graph::Graph graph;
  bool filtered = false;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("nodes", graph.nodes);
    if (filtered) {
      w.Field("edges", graph.edges);
    } else {
      w.FieldListOrNull("edges", graph.edges);
    }
    w.EndObject();
  }
};

GraphAnswer OfTenant(graph::Graph g, const std::string& tenant) {
  if (tenant.empty()) return {std::move(g), false};
  std::erase_if(g.nodes, [&](const graph::Node& n) { return n.tenant_id != tenant; });
  std::erase_if(g.edges, [&](const graph::Edge& e) { return e.tenant_id != tenant; });
  return {std::move(g), true};
}

}  // namespace

void Server::HandleGetSessionGraph(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!graph_engine_) return WriteJSON(res, 200, GraphAnswer{{}, true});
  auto g = graph_engine_->GetSessionGraph(base::Context(), URLParam(req, "id"));
  if (!g.ok()) return WriteJSONError(res, 500, "graph query failed");
  WriteJSON(res, 200, OfTenant(std::move(*g), *tenant));
}

void Server::HandleGetAgentGraph(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!graph_engine_) return WriteJSON(res, 200, GraphAnswer{{}, true});
  base::Time since = clock_->Now().Add(-std::chrono::hours(24));
  // RFC 3339 only (not SQLite's blank form); anything else is ignored.
  if (auto text = req.Query("since"); text && text->size() > 10 && ((*text)[10] == 'T' || (*text)[10] == 't')) {
    if (auto parsed = base::Time::Parse(*text); parsed.ok()) since = *parsed;
  }
  auto g = graph_engine_->GetAgentGraph(base::Context(), URLParam(req, "id"), since);
  if (!g.ok()) return WriteJSONError(res, 500, "graph query failed");
  WriteJSON(res, 200, OfTenant(std::move(*g), *tenant));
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
