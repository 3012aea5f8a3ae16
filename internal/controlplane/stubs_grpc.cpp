// Placeholders of the gRPC side not built yet. The file that builds one
// deletes its lines here.
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {

base::Status Server::ServeGRPC(const base::Context&) {
  return base::Error::New("control-plane: gRPC services not implemented");
}

std::jthread Server::StartEndpointAgeOutWorker(const base::Context&, base::Duration, base::Duration) { return {}; }

void Server::HandleListAgentEndpoints(Request&, Response& res) { WriteJSONError(res, 501, "not implemented"); }

}  // namespace orvel::controlplane
