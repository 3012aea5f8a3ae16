// Placeholders of the REST handlers not built yet: each answers 501
// {"error":"not implemented"}. The file that builds a handler deletes its
// line here.
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {
namespace {

// One helper serves every placeholder below, so they all share the same status and body. It sits
// in an unnamed namespace, so the files that build the real handlers do not see it.
void NotImplemented(httpserver::Response& res) { WriteJSONError(res, 501, "not implemented"); }

}  // namespace

// The request parameter is unnamed because no placeholder reads it: any method, path parameter or
// body gets the same answer.
void Server::HandleDemoListScenarios(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDemoStart(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDemoStop(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDemoReset(Request&, Response& res) { NotImplemented(res); }
void Server::HandleSettingsDemoModeGet(Request&, Response& res) { NotImplemented(res); }
void Server::HandleSettingsDemoModeSet(Request&, Response& res) { NotImplemented(res); }
void Server::HandleSettingsTelemetryGet(Request&, Response& res) { NotImplemented(res); }
void Server::HandleSettingsTelemetrySet(Request&, Response& res) { NotImplemented(res); }
// Dev login answers 501 like the rest, so it issues nothing while it is a placeholder.
void Server::HandleDevLogin(Request&, Response& res) { NotImplemented(res); }
// The server, policy, rule, audit and tenant handlers below behave alike. When one is built in its
// own file, its line here must go, since two definitions of one member function fail at link time.
void Server::HandleListServers(Request&, Response& res) { NotImplemented(res); }
void Server::HandleCreateServer(Request&, Response& res) { NotImplemented(res); }
void Server::HandleGetServer(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListServerTools(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListServerDiffs(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListPolicies(Request&, Response& res) { NotImplemented(res); }
void Server::HandleCreatePolicy(Request&, Response& res) { NotImplemented(res); }
void Server::HandleUpdatePolicy(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDeletePolicy(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListRules(Request&, Response& res) { NotImplemented(res); }
void Server::HandleCreateRule(Request&, Response& res) { NotImplemented(res); }
void Server::HandleUpdateRule(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDeleteRule(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListAudit(Request&, Response& res) { NotImplemented(res); }
void Server::HandleTenantExport(Request&, Response& res) { NotImplemented(res); }
void Server::HandleTenantUsage(Request&, Response& res) { NotImplemented(res); }
// While tenant delete is a placeholder, it touches no row.
void Server::HandleTenantDelete(Request&, Response& res) { NotImplemented(res); }

}  // namespace orvel::controlplane
