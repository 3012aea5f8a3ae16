/*
 * Builds tool node identifiers and writes nodes, edges and whole graphs as JSON in the form the
 * graph endpoints answer with. The store's default session answer reads a graph first and then
 * writes it through the same function.
 */
#include "internal/graph/graph.h"

namespace orvel::graph {

// Appends the server, a colon and the tool into a string reserved to the exact length: s0 and t1
// give s0:t1.
std::string ToolNodeID(std::string_view server, std::string_view tool) {
  std::string id;
  id.reserve(server.size() + 1 + tool.size());
  id.append(server).append(1, ':').append(tool);
  return id;
}

// Times are written as RFC 3339 text with nanoseconds, and attrs is left out while it is empty.
void Node::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("tenant_id", tenant_id);
  w.Field("kind", kind);
  w.Field("label", label);
  w.FieldOmitEmpty("attrs", attrs);
  w.Field("first_seen", first_seen.FormatRFC3339Nano());
  w.Field("last_seen", last_seen.FormatRFC3339Nano());
  w.Field("call_count", call_count);
  w.EndObject();
}

void Edge::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("tenant_id", tenant_id);
  w.Field("from_id", from_id);
  w.Field("to_id", to_id);
  w.Field("kind", kind);
  w.Field("weight", weight);
  w.Field("session_id", session_id);
  w.FieldOmitEmpty("attrs", attrs);
  w.Field("created_at", created_at.FormatRFC3339Nano());
  w.EndObject();
}

base::Result<std::string> GraphAnswerJson(const Graph& g, std::string_view tenant) {
  base::JsonWriter w;
  w.BeginObject().Key("nodes").BeginArray();
  for (const Node& n : g.nodes) {
    if (tenant.empty() || n.tenant_id == tenant) n.WriteJson(w);
  }
  w.EndArray().Key("edges");
  // Only the unfiltered answer writes null for no edges. With a tenant given, the answer is an
  // empty list, even when the graph has edges but all of them belong to other tenants.
  if (tenant.empty() && g.edges.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Edge& e : g.edges) {
      if (tenant.empty() || e.tenant_id == tenant) e.WriteJson(w);
    }
    w.EndArray();
  }
  w.EndObject();
  // Finish reports the writer's failure, and the caller gets it as the result.
  return std::move(w).Finish();
}

base::Result<std::string> Store::SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                                    std::string_view tenant) {
  // A failed read is passed on as it is, and nothing is written.
  auto g = GetSessionGraph(ctx, session);
  if (!g.ok()) return g.error();
  return GraphAnswerJson(*g, tenant);
}

}  // namespace orvel::graph
