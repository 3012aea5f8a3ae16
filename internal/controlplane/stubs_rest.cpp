// Placeholders of the REST handlers not built yet: each answers 501
// {"error":"not implemented"}. The file that builds a handler deletes its
// line here.
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {
namespace {

void NotImplemented(httpserver::Response& res) { WriteJSONError(res, 501, "not implemented"); }

}  // namespace

base::Status Server::RunAgentGC(const base::Context&, AgentGCConfig) {
  return base::Error::New("control-plane: agent collector not implemented");
}

void Server::HandleDemoListScenarios(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDemoStart(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDemoStop(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDemoReset(Request&, Response& res) { NotImplemented(res); }
void Server::HandleSettingsDemoModeGet(Request&, Response& res) { NotImplemented(res); }
void Server::HandleSettingsDemoModeSet(Request&, Response& res) { NotImplemented(res); }
void Server::HandleSettingsTelemetryGet(Request&, Response& res) { NotImplemented(res); }
void Server::HandleSettingsTelemetrySet(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDevLogin(Request&, Response& res) { NotImplemented(res); }
void Server::HandleAgentRegister(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListServers(Request&, Response& res) { NotImplemented(res); }
void Server::HandleCreateServer(Request&, Response& res) { NotImplemented(res); }
void Server::HandleGetServer(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListServerTools(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListServerDiffs(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListAgents(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListPolicies(Request&, Response& res) { NotImplemented(res); }
void Server::HandleCreatePolicy(Request&, Response& res) { NotImplemented(res); }
void Server::HandleUpdatePolicy(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDeletePolicy(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListRules(Request&, Response& res) { NotImplemented(res); }
void Server::HandleCreateRule(Request&, Response& res) { NotImplemented(res); }
void Server::HandleUpdateRule(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDeleteRule(Request&, Response& res) { NotImplemented(res); }
void Server::HandlePromoteAgent(Request&, Response& res) { NotImplemented(res); }
void Server::HandleBlockAgent(Request&, Response& res) { NotImplemented(res); }
void Server::HandleBulkAgentAction(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListSessions(Request&, Response& res) { NotImplemented(res); }
void Server::HandleGetSession(Request&, Response& res) { NotImplemented(res); }
void Server::HandleQuarantineSession(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListEvents(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListCalls(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListDetections(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListIncidents(Request&, Response& res) { NotImplemented(res); }
void Server::HandleCreateIncident(Request&, Response& res) { NotImplemented(res); }
void Server::HandleUpdateIncident(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListEvidence(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListApprovals(Request&, Response& res) { NotImplemented(res); }
void Server::HandleGetApproval(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDecideApproval(Request&, Response& res) { NotImplemented(res); }
void Server::HandleGetSessionGraph(Request&, Response& res) { NotImplemented(res); }
void Server::HandleGetAgentGraph(Request&, Response& res) { NotImplemented(res); }
void Server::HandleAnalyzeAgent(Request&, Response& res) { NotImplemented(res); }
void Server::HandleListAudit(Request&, Response& res) { NotImplemented(res); }
void Server::HandleTenantExport(Request&, Response& res) { NotImplemented(res); }
void Server::HandleTenantUsage(Request&, Response& res) { NotImplemented(res); }
void Server::HandleTenantDelete(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDashboardSummary(Request&, Response& res) { NotImplemented(res); }
void Server::HandleRiskyServers(Request&, Response& res) { NotImplemented(res); }
void Server::HandleChangedTools(Request&, Response& res) { NotImplemented(res); }
void Server::HandleDashboardPendingApprovals(Request&, Response& res) { NotImplemented(res); }

}  // namespace orvel::controlplane
