// Certificates and keys from PEM files, read and checked the one way both
// sides of the transport and the agent's registration client use.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace orvel::transport {

// A certificate chain with the key of its first certificate, as PEM text.
// The key stays in memory only.
struct KeyPair {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate in a PEM text; blocks that are not certificates are
// skipped.
std::vector<X509Ptr> ReadCertificates(const std::string& pem);

// The same certificates written again as PEM; empty when the text holds none.
std::string CertificatesPEM(const std::string& pem);

// The certificates of a CA file as PEM, for either side of the transport.
// Errors: "transport: read ca_file: %w", "transport: parse ca_file %q" (the
// file holds no certificate).
base::Result<std::string> ReadCAFile(const std::string& path);

// Reads both files and checks that the key belongs to the first certificate.
// Errors: base::ReadFile's, "tls: failed to find any PEM data in certificate
// input", "tls: failed to find any PEM data in key input", "tls: private key
// does not match public key". An encrypted key is refused, never prompted for.
base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace orvel::transport
