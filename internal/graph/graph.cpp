#include "internal/graph/graph.h"

namespace orvel::graph {

std::string ToolNodeID(std::string_view server, std::string_view tool) {
  std::string id;
  id.reserve(server.size() + 1 + tool.size());
  id.append(server).append(1, ':').append(tool);
  return id;
}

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

}  // namespace orvel::graph
