/*
 * Reads PEM text through OpenSSL into certificates and a private key. ReadCertificates walks a
 * memory BIO block by block and keeps each certificate it finds. CertificatesPEM writes just those
 * back out as PEM. ReadCAFile and LoadKeyPair read files and turn failures into base errors. The
 * OpenSSL error queue is cleared after reading, so no error is left behind for later OpenSSL
 * calls.
 */
#include "internal/transport/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace orvel::transport {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A passphrase callback that refuses: an encrypted key fails instead of
// prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The BIO reads `text` in place rather than copying it, so it must not outlive the string.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Writes each certificate in order and joins the result; an empty list gives an empty string.
std::string ToPEM(const std::vector<X509Ptr>& certs) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  for (const auto& c : certs) PEM_write_bio_X509(bio.get(), c.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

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
      // After a failed block at the end of the input, stop rather than read nothing forever.
      if (BIO_eof(bio.get())) break;
      continue;
    }
    out.emplace_back(cert, &X509_free);
  }
  // Drops the no-start-line error left by the final read.
  ERR_clear_error();
  return out;
}

std::string CertificatesPEM(const std::string& pem) { return ToPEM(ReadCertificates(pem)); }

base::Result<std::string> ReadCAFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Error::Wrap(text.error(), "transport: read ca_file");
  std::string pem = CertificatesPEM(*text);
  // Text with no readable certificate, such as a lone key, is an error rather than an empty CA
  // set.
  if (pem.empty()) return base::Error::New("transport: parse ca_file " + base::Quote(path));
  return pem;
}

base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = base::ReadFile(cert_file);
  if (!cert.ok()) return cert.error();
  auto key = base::ReadFile(key_file);
  if (!key.ok()) return key.error();
  auto chain = ReadCertificates(*cert);
  if (chain.empty()) return base::Error::New("tls: failed to find any PEM data in certificate input");
  BioPtr key_bio = MemBio(*key);
  KeyPtr pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, &NoPassphrase, nullptr), &EVP_PKEY_free);
  ERR_clear_error();
  if (!pkey) return base::Error::New("tls: failed to find any PEM data in key input");
  // Only the first certificate, the leaf, is checked against the key.
  if (X509_check_private_key(chain.front().get(), pkey.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  // The chain is re-encoded without its non-certificate blocks; the key text is returned exactly
  // as read.
  return KeyPair{.cert_chain_pem = ToPEM(chain), .private_key_pem = std::move(*key)};
}

}  // namespace orvel::transport
