// InventoryService and PolicyService. MCP servers, tool snapshots and
// policies live in a server database only; the daemon has none, so each
// method checks its request and then answers FailedPrecondition "database
// not configured". Their server-database paths are not part of the daemon
// (a record given one answers Unimplemented).
#include "internal/base/text.h"
#include "internal/controlplane/grpc_services.h"

namespace orvel::controlplane {
namespace {

grpc::Status NoDatabase() { return FailedPrecondition("database not configured"); }

grpc::Status ServerDatabasePath() {
  return {grpc::StatusCode::UNIMPLEMENTED, "server database paths are not part of this build"};
}

}  // namespace

grpc::Status Server::InventoryRPC::ReportInventory(grpc::ServerContext* ctx, const tarnix::v1::InventoryReport* request,
                                                   tarnix::v1::InventoryAck*) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.InventoryService/ReportInventory", *request, &claims); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (base::TrimSpace(tenant).empty()) return InvalidArgument("tenant_id is required");
  if (!cp_.db_) return NoDatabase();
  return ServerDatabasePath();
}

grpc::Status Server::InventoryRPC::SubmitToolSnapshot(grpc::ServerContext* ctx,
                                                      const tarnix::v1::ToolSnapshotRequest* request,
                                                      tarnix::v1::ToolSnapshotAck*) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.InventoryService/SubmitToolSnapshot", *request, &claims); !st.ok()) {
    return st;
  }
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (tenant.empty() || request->server_id().empty()) return InvalidArgument("tenant_id and server_id are required");
  if (!cp_.db_) return NoDatabase();
  return ServerDatabasePath();
}

grpc::Status Server::InventoryRPC::GetServerTools(grpc::ServerContext* ctx,
                                                  const tarnix::v1::GetServerToolsRequest* request,
                                                  tarnix::v1::GetServerToolsResponse*) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.InventoryService/GetServerTools", *request, &claims); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (request->server_id().empty()) return InvalidArgument("server_id is required");
  if (!cp_.db_) return NoDatabase();
  return ServerDatabasePath();
}

grpc::Status Server::PolicyRPC::GetPolicy(grpc::ServerContext* ctx, const tarnix::v1::GetPolicyRequest* request,
                                          tarnix::v1::GetPolicyResponse*) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.PolicyService/GetPolicy", *request, &claims); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (tenant.empty()) return InvalidArgument("tenant_id is required");
  if (!cp_.db_) return NoDatabase();
  return ServerDatabasePath();
}

grpc::Status Server::PolicyRPC::StreamPolicyUpdates(grpc::ServerContext* ctx,
                                                    const tarnix::v1::StreamPolicyUpdatesRequest* request,
                                                    grpc::ServerWriter<tarnix::v1::PolicyUpdate>*) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, "/tarnix.v1.PolicyService/StreamPolicyUpdates", *request, &claims); !st.ok()) {
    return st;
  }
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (tenant.empty()) return InvalidArgument("tenant_id is required");
  if (!cp_.db_) return NoDatabase();
  return ServerDatabasePath();
}

}  // namespace orvel::controlplane
