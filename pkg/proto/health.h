// The standard gRPC health service ("grpc.health.v1.Health").
//
// The daemon serves the gRPC library's own implementation: call
// EnableHealthService() before building the server; every server built after
// it then answers SERVING for the empty service name and NOT_FOUND for any
// other name, and server->GetHealthCheckService() can change statuses. The
// switch belongs to the gRPC library and holds for the whole process.
//
// Clients (the agent, the tests) use the stub from
// "grpc/health/v1/health.grpc.pb.h": grpc::health::v1::Health::NewStub.
#pragma once

namespace orvel::proto {

void EnableHealthService();

}  // namespace orvel::proto
