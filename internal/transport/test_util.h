// Certificates for TLS tests, made with OpenSSL and written as PEM files:
// a certificate authority, a server certificate for 127.0.0.1 and
// "localhost", a client certificate from the same authority, and a client
// certificate from an authority nobody trusts.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "internal/storage/sqlite/test_support.h"

namespace orvel::transport::testing {

// Builds two throwaway authorities and the leaf certificates and keys the tests need, writes each
// as a PEM file in a temporary folder, and exposes the paths as public fields.
class PKI {
 public:
  PKI() {
    Authority ca = MakeAuthority("orvel test CA");
    Authority stranger = MakeAuthority("stranger CA");
    // Only the trusted authority is written to a file, so anything the stranger authority signs
    // fails verification against ca_file.
    ca_file = Write("ca.pem", CertPEM(ca.cert.get()));
    // The server certificate names both the IP and "localhost", so clients pass the host check
    // whichever they dial.
    Issue(ca, "127.0.0.1", "IP:127.0.0.1,DNS:localhost", "serverAuth", "server.pem", "server.key", server_cert,
          server_key);
    Issue(ca, "client", "DNS:client", "clientAuth", "client.pem", "client.key", client_cert, client_key);
    Issue(stranger, "stranger", "DNS:stranger", "clientAuth", "stranger.pem", "stranger.key", stranger_cert,
          stranger_key);
    // A fresh key that no certificate carries, so pairing it with server.pem fails the key match.
    other_key = Write("other.key", KeyPEM(NewKey().get()));
    // Text with no PEM block at all, for the parse errors.
    not_pem = Write("not.pem", "just some text\n");
  }

  // Paths for names the constructor never writes, such as a file the tests expect to be missing.
  std::string File(const std::string& name) const { return dir_.File(name); }

  std::string ca_file;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string stranger_cert, stranger_key;
  std::string other_key;  // matches no certificate
  std::string not_pem;

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  // The authority's key is kept beside its self-signed certificate so Issue can sign leaf
  // certificates with it.
  struct Authority {
    Key key;
    Cert cert;
  };

  static Key NewKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

  // The context names the issuer and subject for extension values that refer to them; the nodb
  // call is needed since no config database is given. X509_add_ext stores a copy, so the local
  // extension is freed.
  static void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  Cert NewCert(EVP_PKEY* key, const std::string& cn) {
    Cert cert(X509_new(), &X509_free);
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // Serials go 1 to 5 in constructor order: trusted CA, stranger CA, server, client, stranger
    // client.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    // Valid from an hour ago to a day ahead, which covers small clock differences and any test
    // run.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
  }

  Authority MakeAuthority(const std::string& cn) {
    Key key = NewKey();
    Cert cert = NewCert(key.get(), cn);
    // Issuer equals subject and the key signs its own certificate, making it a root.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    // Verifiers accept an issuer only when it is marked as a CA, and the key usage lets it sign
    // certificates.
    AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {std::move(key), std::move(cert)};
  }

  void Issue(const Authority& ca, const std::string& cn, const char* san, const char* eku, const std::string& cert_name,
             const std::string& key_name, std::string& cert_path, std::string& key_path) {
    Key key = NewKey();
    Cert cert = NewCert(key.get(), cn);
    // The issuer name must equal the authority's subject for chain building to find the authority.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
    AddExt(cert.get(), ca.cert.get(), NID_subject_alt_name, san);
    // Extended key usage limits the certificate to server or client use: serverAuth for the
    // server, clientAuth for the clients.
    AddExt(cert.get(), ca.cert.get(), NID_ext_key_usage, eku);
    X509_sign(cert.get(), ca.key.get(), EVP_sha256());
    cert_path = Write(cert_name, CertPEM(cert.get()));
    key_path = Write(key_name, KeyPEM(key.get()));
  }

  static std::string CertPEM(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // The data pointer points into the BIO's buffer, so the text is copied into the string before
    // the BIO is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  static std::string KeyPEM(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher is given, so the key is written unencrypted, which LoadKeyPair requires.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }

  sqlite::testing::TempDir dir_;
  // Starts at zero so the first certificate made gets serial 1.
  long serial_ = 0;
};

}  // namespace orvel::transport::testing
