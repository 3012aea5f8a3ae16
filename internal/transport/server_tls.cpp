#include "internal/transport/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <grpcpp/security/server_credentials.h>
#include <boost/asio/ssl/context.hpp>

#include "internal/base/text.h"

namespace orvel::transport {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A passphrase callback that refuses: an encrypted key fails instead of
// prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return base::Error::New("open " + path + ": " + base::ToLower(std::strerror(err)));
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Error::New("read " + path + ": input/output error");
  return out.str();
}

BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Every certificate of a PEM text; other blocks are skipped.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  while (true) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr);
    if (cert == nullptr) {
      const unsigned long err = ERR_peek_last_error();
      // The end of the text ends the loop; a block that is not a
      // certificate (or is broken) is skipped by reading on.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      ERR_clear_error();
      if (BIO_eof(bio.get())) break;
      continue;
    }
    out.emplace_back(cert, &X509_free);
  }
  ERR_clear_error();
  return out;
}

std::string ToPEM(const std::vector<X509Ptr>& certs) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  for (const auto& c : certs) PEM_write_bio_X509(bio.get(), c.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate chain and key, checked to belong together.
base::Status LoadKeyPair(const config::TLSConfig& block, ServerTLS& out) {
  auto cert = ReadFile(block.cert_file);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(block.key_file);
  if (!key.ok()) return key.error();
  auto chain = ReadCertificates(*cert);
  if (chain.empty()) return base::Error::New("tls: failed to find any PEM data in certificate input");
  BioPtr key_bio = MemBio(*key);
  KeyPtr pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, &NoPassphrase, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!pkey) return base::Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(chain.front().get(), pkey.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  out.cert_chain_pem = ToPEM(chain);
  out.private_key_pem = std::move(*key);
  return base::OkStatus();
}

}  // namespace

base::Result<std::optional<ServerTLS>> ServerTLSConfig(const config::TLSConfig& block) {
  if (!block.enabled) return std::optional<ServerTLS>();
  if (block.cert_file.empty() || block.key_file.empty()) {
    return base::Error::New("transport: cert_file and key_file are required when TLS is enabled");
  }
  ServerTLS tls;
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
  if (auto st = LoadKeyPair(block, tls); !st.ok())
    return base::Error::Wrap(st.error(), "transport: load server certificate");
  if (!block.ca_file.empty()) {
    auto pem = ReadFile(block.ca_file);
    if (!pem.ok()) return base::Error::Wrap(pem.error(), "transport: read ca_file");
    auto certs = ReadCertificates(*pem);
    if (certs.empty()) return base::Error::New("transport: parse ca_file " + base::Quote(block.ca_file));
    tls.client_ca_pem = ToPEM(certs);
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
  if (!ec) ctx->use_private_key(boost::asio::buffer(tls.private_key_pem), ssl::context::pem, ec);
  if (ec) return base::Error::New("transport: server certificate: " + ec.message());
  static constexpr unsigned char kSessionContext[] = "orvel";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  switch (tls.client_auth) {
    case ClientAuth::kNone: ctx->set_verify_mode(ssl::verify_none); break;
    case ClientAuth::kOptional: ctx->set_verify_mode(ssl::verify_peer); break;
    case ClientAuth::kRequired: ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert); break;
  }
  if (!tls.client_ca_pem.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(tls.client_ca_pem), ec);
    if (ec) return base::Error::New("transport: client CA: " + ec.message());
    // Name the accepted authorities in the certificate request.
    for (auto& cert : ReadCertificates(tls.client_ca_pem)) SSL_CTX_add_client_CA(native, cert.get());
  } else {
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
  options.pem_key_cert_pairs.push_back({tls.private_key_pem, tls.cert_chain_pem});
  return grpc::SslServerCredentials(options);
}

}  // namespace orvel::transport
