// Keys and tokens for tests, made with OpenSSL: RSA and EC key pairs, their
// key-set records, tokens signed with them, and a loopback key-set server.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/httpserver/test_util.h"

namespace orvel::auth::testing {

// Owns one generated key pair and derives from it what the tests need: the key-set record, the PEM
// text and signed tokens. Signing uses the private half, which the record leaves out.
class TestKey {
 public:
  // "RSA" (2048 bits) or an EC curve: "P-256", "P-384", "P-521".
  explicit TestKey(const std::string& kind) : kind_(kind) {
    EVP_PKEY* k = nullptr;
    if (kind == "RSA") {
      k = EVP_RSA_gen(2048);
    } else {
      // Any kind other than "RSA", "P-256" or "P-384" produces a P-521 key.
      k = EVP_EC_gen(kind == "P-256" ? "P-256" : kind == "P-384" ? "P-384" : "P-521");
    }
    // A failed generation throws, so no TestKey is left holding a null key.
    if (k == nullptr) throw std::runtime_error("keygen failed");
    key_.reset(k);
  }

  // The key-set record of the public key.
  base::Json Jwk(const std::string& kid) const {
    if (kind_ == "RSA") {
      return {{"kid", kid},
              {"kty", "RSA"},
              {"use", "sig"},
              {"alg", "RS256"},
              {"n", BnParam(OSSL_PKEY_PARAM_RSA_N)},
              {"e", BnParam(OSSL_PKEY_PARAM_RSA_E)}};
    }
    // 200 bytes hold the largest uncompressed point, which is 1 + 2 × 66 = 133 bytes for P-521.
    unsigned char point[200];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    // The point is 0x04 followed by x and y at equal width. For P-256, len is 65 and half is 32,
    // and the coordinates keep their leading zeros.
    const size_t half = (len - 1) / 2;
    const std::string x(reinterpret_cast<char*>(point) + 1, half);
    const std::string y(reinterpret_cast<char*>(point) + 1 + half, half);
    return {
        {"kid", kid}, {"kty", "EC"}, {"crv", kind_}, {"x", base::Base64URLEncode(x)}, {"y", base::Base64URLEncode(y)}};
  }

  // The public key in PEM, as an HMAC confusion attack would use it.
  std::string PublicPEM() const {
    // Writes the key to a memory BIO and copies the text out, because the buffer belongs to the
    // BIO and is freed with it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }

  // A token with this header and payload, signed with `alg` (RS*, ES*).
  std::string Sign(const base::Json& header, const base::Json& payload, const std::string& alg) const {
    const std::string signing = Encode(header) + "." + Encode(payload);
    // Only the suffix picks the digest, so any alg not ending in 256 or 384 gets SHA512.
    const char* md = alg.ends_with("256") ? "SHA256" : alg.ends_with("384") ? "SHA384" : "SHA512";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t len = 0;
    EVP_DigestSignInit_ex(ctx.get(), nullptr, md, nullptr, nullptr, key_.get(), nullptr);
    // The first call, with a null buffer, only reports the maximum signature size.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
    // ECDSA DER signatures vary in length, so the buffer is cut to the size actually written.
    sig.resize(len);
    // Tokens carry ECDSA signatures as fixed-width r || s, the form that RawToDER in jwt.cpp turns
    // back into DER.
    if (alg.starts_with("ES")) sig = DerToRaw(sig);
    return signing + "." + base::Base64URLEncode(sig);
  }

  // A token signed with HMAC-SHA256 under `secret`.
  static std::string SignHS256(const base::Json& header, const base::Json& payload, const std::string& secret) {
    const std::string signing = Encode(header) + "." + Encode(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
    return signing + "." + base::Base64URLEncode(std::string(reinterpret_cast<char*>(mac), len));
  }

  // Base64url of the compact JSON text, used for both the header and the payload segments.
  static std::string Encode(const base::Json& j) { return base::Base64URLEncode(j.dump()); }

 private:
  std::string BnParam(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    // Gives minimal big-endian bytes with no leading zeros: an exponent of 65537 gives three
    // bytes, encoded as "AQAB".
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return base::Base64URLEncode(bytes);
  }

  std::string DerToRaw(const std::string& der) const {
    // Uses the same widths as the curve table in jwt.cpp. BN_bn2binpad left-pads r and s with
    // zeros to half bytes each.
    const size_t half = kind_ == "P-256" ? 32 : kind_ == "P-384" ? 48 : 66;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string raw(2 * half, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + half, static_cast<int>(half));
    ECDSA_SIG_free(sig);
    return raw;
  }

  std::string kind_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// A key-set server on loopback: answers its current document (or status)
// and counts the fetches.
class KeySetServer {
 public:
  KeySetServer()
      : server_([this](httpserver::Request&, httpserver::Response& res) {
          // The hit is counted before the lock is taken. hits_ is atomic, so the test thread can
          // read it at any time.
          hits_++;
          std::lock_guard lock(mu_);
          res.status = status_;
          res.headers.Set("Content-Type", "application/json");
          res.body = body_;
        }) {}

  // Wraps the records as {"keys": [...]}, the document shape that Refresh expects.
  void SetKeys(const std::vector<base::Json>& keys) { SetBody(base::Json{{"keys", keys}}.dump()); }
  void SetBody(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::string url() const { return server_.url("/.well-known/jwks.json"); }
  int hits() const { return hits_.load(); }

 private:
  std::mutex mu_;
  // Defaults to an empty key list, which a cache refresh rejects as having no usable signing keys.
  std::string body_ = "{\"keys\":[]}";
  int status_ = 200;
  std::atomic<int> hits_{0};
  httpserver::testing::TestServer server_;
};

}  // namespace orvel::auth::testing
