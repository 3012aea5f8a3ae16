// The registry of MCP servers, their tools and tool snapshots. The registry
// lives in the server database; the daemon has none, so its reads answer
// empty lists (a single server: not found) and a creation that passes its
// checks answers 503. The server database's statements come with that
// database.
#include <map>
#include <string>

#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {
namespace {

struct CreateServerBody {
  std::string tenant_id;
  std::string name;
  std::string url;
  std::string transport;
  double trust_score = 0;
};

base::Result<CreateServerBody> DecodeCreateServer(const httpserver::Request& req) {
  auto obj = DecodeObjectBody(req);
  if (!obj.ok()) return obj.error();
  CreateServerBody b;
  for (auto [key, field] : {std::pair{"tenant_id", &b.tenant_id}, std::pair{"name", &b.name}, std::pair{"url", &b.url},
                            std::pair{"transport", &b.transport}}) {
    if (auto st = base::ReadMember(*obj, key, *field); !st.ok()) return st.error();
  }
  if (auto st = base::ReadMember(*obj, "trust_score", b.trust_score); !st.ok()) return st.error();
  return b;
}

// {"<key>":[],"total":0}.
base::Json EmptyList(std::string_view key) { return base::Json{{std::string(key), base::Json::array()}, {"total", 0}}; }

}  // namespace

void Server::HandleListServers(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, EmptyList("servers"));
}

void Server::HandleCreateServer(Request& req, Response& res) {
  auto body = DecodeCreateServer(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid request body");
  auto tenant = ScopedTenant(req, body->tenant_id);
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  body->tenant_id = *tenant;
  if (body->name.empty() || body->tenant_id.empty()) {
    return WriteJSONError(res, 400, "name and tenant_id are required");
  }
  // The transport's and trust score's defaults ("http", 0.5) matter only
  // to the server database's insert.
  WriteJSONError(res, 503, "database not configured");
}

void Server::HandleGetServer(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSONError(res, 404, "server not found");
}

void Server::HandleListServerTools(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, EmptyList("tools"));
}

void Server::HandleListServerDiffs(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, EmptyList("diffs"));
}

}  // namespace orvel::controlplane
