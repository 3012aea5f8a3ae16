/*
 * Turns on the gRPC library's built-in health service for the process.
 */
#include "pkg/proto/health.h"

#include <grpcpp/health_check_service_interface.h>

namespace orvel::proto {

void EnableHealthService() { grpc::EnableDefaultHealthCheckService(true); }

}  // namespace orvel::proto
