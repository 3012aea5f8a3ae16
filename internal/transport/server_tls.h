// The TLS settings of a listener, from one TLSConfig block: the server's
// certificate and key, TLS 1.2 at least, and whether clients must show a
// certificate. Both listeners of the daemon use them: the HTTP server
// through NewServerSSLContext, the gRPC server through GRPCServerCredentials.
//
//   auto tls = transport::ServerTLSConfig(cfg.tls_rest.enabled ? cfg.tls_rest : cfg.tls);
//   if (!tls.ok()) return base::Error::Wrap(tls.error(), "control-plane: TLS config");
//   if (*tls) {                                   // the block is enabled
//     auto ctx = transport::NewServerSSLContext(**tls);
//     ...
//   }
//
// `mtls_mode` is read without regard to case: "optional" asks for a client
// certificate and verifies one when given, "required" refuses a client
// without one, empty asks for none; any other value is refused. Client
// certificates are verified against `ca_file` when set, else against the
// platform's default trust store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace grpc {
class ServerCredentials;
}  // namespace grpc

namespace orvel::transport {

enum class ClientAuth { kNone, kOptional, kRequired };

// What a listener needs, read and checked. The key stays in memory only.
struct ServerTLS {
  std::string cert_chain_pem;   // the server certificate and any chain after it
  std::string private_key_pem;  // the key of the certificate
  std::string client_ca_pem;    // the certificates of ca_file; empty: none set
  ClientAuth client_auth = ClientAuth::kNone;
};

// Nothing for a disabled block (whatever its files say); otherwise the
// settings, or the first failure:
//   "transport: cert_file and key_file are required when TLS is enabled"
//   "transport: unknown mtls_mode %q (want \"optional\" or \"required\")"
//   "transport: load server certificate: %w"
//   "transport: read ca_file: %w"
//   "transport: parse ca_file %q"
base::Result<std::optional<ServerTLS>> ServerTLSConfig(const config::TLSConfig& block);

// The settings as a server context for the HTTP server's listener.
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerSSLContext(const ServerTLS& tls);

// The settings as credentials for a gRPC listener.
std::shared_ptr<grpc::ServerCredentials> GRPCServerCredentials(const ServerTLS& tls);

}  // namespace orvel::transport
