/*
 * Turns one TLSConfig block into checked listener settings, then into the two forms the listeners
 * take. ServerTLSConfig must run first: it checks the block, maps mtls_mode, loads the key pair
 * and the optional CA text into a ServerTLS. NewServerSSLContext and GRPCServerCredentials each
 * read only that ServerTLS, and map the same client_auth onto their own library's request and
 * verify options.
 */
#include "internal/transport/server_tls.h"

#include <openssl/ssl.h>

#include <grpcpp/security/server_credentials.h>
#include <boost/asio/ssl/context.hpp>

#include "internal/base/text.h"
#include "internal/transport/pem.h"

namespace orvel::transport {

base::Result<std::optional<ServerTLS>> ServerTLSConfig(const config::TLSConfig& block) {
  if (!block.enabled) return std::optional<ServerTLS>();
  if (block.cert_file.empty() || block.key_file.empty()) {
    return base::Error::New("transport: cert_file and key_file are required when TLS is enabled");
  }
  ServerTLS tls;
  // Case is ignored, so "Required" gives kRequired, while an empty mode asks for no client
  // certificate at all.
  if (block.mtls_mode.empty()) {
    tls.client_auth = ClientAuth::kNone;
  } else if (base::EqualFold(block.mtls_mode, "optional")) {
    tls.client_auth = ClientAuth::kOptional;
  } else if (base::EqualFold(block.mtls_mode, "required")) {
    tls.client_auth = ClientAuth::kRequired;
  } else {
    return base::Error::New("transport: unknown mtls_mode " + base::Quote(block.mtls_mode) +
                            " (want \"optional\" or \"required\")");
  }
  // LoadKeyPair's errors get the "transport: load server certificate" prefix, while ReadCAFile's
  // below pass through unchanged because they already start with "transport:".
  auto pair = LoadKeyPair(block.cert_file, block.key_file);
  if (!pair.ok()) return base::Error::Wrap(pair.error(), "transport: load server certificate");
  tls.cert_chain_pem = std::move(pair->cert_chain_pem);
  tls.private_key_pem = std::move(pair->private_key_pem);
  if (!block.ca_file.empty()) {
    auto pem = ReadCAFile(block.ca_file);
    if (!pem.ok()) return pem.error();
    tls.client_ca_pem = std::move(*pem);
  }
  return std::optional<ServerTLS>(std::move(tls));
}

base::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerSSLContext(const ServerTLS& tls) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(tls.cert_chain_pem), ec);
  // The key is loaded only when the chain loaded, so one error code reports whichever step failed,
  // under the same prefix.
  if (!ec) ctx->use_private_key(boost::asio::buffer(tls.private_key_pem), ssl::context::pem, ec);
  if (ec) return base::Error::New("transport: server certificate: " + ec.message());
  // OpenSSL refuses to resume a session on a server that verifies peers unless a session id
  // context is set; the length drops the trailing NUL, giving 5 bytes.
  static constexpr unsigned char kSessionContext[] = "orvel";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  switch (tls.client_auth) {
    case ClientAuth::kNone: ctx->set_verify_mode(ssl::verify_none); break;
    // verify_peer alone asks for a certificate and checks one that is sent, but still lets a
    // client that sends none finish the handshake.
    case ClientAuth::kOptional: ctx->set_verify_mode(ssl::verify_peer); break;
    case ClientAuth::kRequired: ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert); break;
  }
  if (!tls.client_ca_pem.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(tls.client_ca_pem), ec);
    if (ec) return base::Error::New("transport: client CA: " + ec.message());
    // Name the accepted authorities in the certificate request.
    for (auto& cert : ReadCertificates(tls.client_ca_pem)) SSL_CTX_add_client_CA(native, cert.get());
  } else {
    // With no ca_file, client certificates are checked against the platform's default trust
    // locations.
    ctx->set_default_verify_paths(ec);
    if (ec) return base::Error::New("transport: default trust store: " + ec.message());
  }
  return ctx;
}

std::shared_ptr<grpc::ServerCredentials> GRPCServerCredentials(const ServerTLS& tls) {
  grpc_ssl_client_certificate_request_type request = GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
  switch (tls.client_auth) {
    case ClientAuth::kNone: break;
    case ClientAuth::kOptional: request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY; break;
    case ClientAuth::kRequired: request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY; break;
  }
  grpc::SslServerCredentialsOptions options(request);
  options.pem_root_certs = tls.client_ca_pem;
  // gRPC takes the private key first, then the certificate chain.
  options.pem_key_cert_pairs.push_back({tls.private_key_pem, tls.cert_chain_pem});
  return grpc::SslServerCredentials(options);
}

}  // namespace orvel::transport
