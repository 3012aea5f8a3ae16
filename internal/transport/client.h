// The agent's connection to the daemon's gRPC services: one client
// connection, dialled once at start-up and shared by every caller.
//
//   auto channel = transport::DialControlPlane(ctx, cfg.control_plane, logger);
//   if (!channel.ok()) ...  // "transport: dial control-plane 127.0.0.1:9090: context deadline exceeded"
//   auto events = tarnix::v1::EventService::NewStub(*channel);
//
// Plaintext when control_plane.insecure is on or control_plane.tls.enabled
// is off (insecure wins: a warning names both keys when both are on);
// otherwise TLS 1.2 or later with the server's certificate always verified
// against the host part of the address. A bearer token goes out as
// "authorization: Bearer <token>" on every call, but only over TLS or to a
// loopback address: over plaintext to any other host it would cross the
// network in clear, so it is left off with a warning.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/config/config.h"

namespace grpc {
class Channel;
struct SslCredentialsOptions;
}  // namespace grpc

namespace orvel::transport {

// The client TLS settings of a tls block: nothing when it is disabled;
// otherwise the client certificate (none when both files are empty) and the
// trusted roots (exactly the certificates of ca_file when set, else the
// system's). mtls_mode plays no part on the client side. Errors:
//   "transport: both cert_file and key_file are required for client mTLS"
//   "transport: load client certificate: %w"
//   "transport: read ca_file: %w"
//   "transport: parse ca_file %q"
base::Result<std::optional<grpc::SslCredentialsOptions>> ClientTLSConfig(const config::TLSConfig& tls);

// Whether a gRPC target names this machine: "localhost", an address of
// 127.0.0.0/8 or ::1 (with or without a "dns:", "ipv4:" or "ipv6:" scheme),
// or a Unix socket.
bool IsLoopbackTarget(std::string_view target);

// Dials `cfg.address` and blocks until the connection is ready, for at most
// `cfg.timeout` (10 s when not positive) and no longer than `ctx` lives.
// Connection attempts repeat while the daemon refuses. Warnings go to
// `logger`; nothing else is logged. Errors:
//   "transport: control_plane.address is required"
//   ClientTLSConfig's, unchanged (nothing is dialled)
//   "transport: dial control-plane %s: %w" (the address; the cause is
//   "context deadline exceeded" or "context canceled")
base::Result<std::shared_ptr<grpc::Channel>> DialControlPlane(const base::Context& ctx,
                                                              const config::ControlPlaneClientConfig& cfg,
                                                              const base::Logger& logger = {});

}  // namespace orvel::transport
