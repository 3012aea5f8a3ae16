/*
 * Turns key-set records into OpenSSL public keys and checks compact JSON Web Tokens against them.
 * ParseRSAJWK and ParseECJWK decode base64url fields, collect OpenSSL parameters and build the key
 * through FromData. ParseToken splits the token, decodes its header and claims, and looks up the
 * algorithm in kAlgorithms. It then fetches the key through the caller's function, checks the
 * key's type and curve, and verifies the signature, converting ECDSA's raw r || s to DER first.
 * Only after that does it check the time, audience and issuer claims. Each OpenSSL handle is held
 * by a unique_ptr with its matching free function.
 */
#include "internal/auth/jwt.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orvel::auth {
namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter, so each handle type below is released
// with its own function.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

struct Curve {
  std::string_view jwk_name;
  const char* group;
  size_t bytes;  // of one coordinate, and of r and s in a signature
};
// Widths are the curve size rounded up to whole bytes: 256/8 = 32, 384/8 = 48, and 521 bits need
// 66 bytes.
constexpr std::array kCurves{
    Curve{"P-256", "prime256v1", 32},
    Curve{"P-384", "secp384r1", 48},
    Curve{"P-521", "secp521r1", 66},
};

struct Algorithm {
  std::string_view name;
  PublicKey::Type type;
  const char* digest;
  std::string_view curve;  // EC only
};
// Looked up by exact, case-sensitive name. Any name absent here, such as "none" or "HS256", is
// refused before a key is fetched.
constexpr std::array kAlgorithms{
    Algorithm{"RS256", PublicKey::Type::kRSA, "SHA256", ""},
    Algorithm{"RS384", PublicKey::Type::kRSA, "SHA384", ""},
    Algorithm{"RS512", PublicKey::Type::kRSA, "SHA512", ""},
    Algorithm{"ES256", PublicKey::Type::kEC, "SHA256", "P-256"},
    Algorithm{"ES384", PublicKey::Type::kEC, "SHA384", "P-384"},
    Algorithm{"ES512", PublicKey::Type::kEC, "SHA512", "P-521"},
};

// Builds a public-only key of the named type from the parameters collected in bld. Rejected
// parameters, such as a point off the curve, give "invalid key". The error queue is cleared either
// way, so a failure leaves nothing behind for later OpenSSL calls on this thread.
base::Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
  ERR_clear_error();
  if (!ok) return base::Error::New("invalid key");
  return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

// Digests and verifies signed_part against sig in one call. Any failure, including a failed setup,
// reads as false.
bool Verify(const PublicKey& key, const char* digest, std::string_view signed_part, const std::string& sig) {
  MdCtxPtr md(EVP_MD_CTX_new());
  const bool ok = md && EVP_DigestVerifyInit_ex(md.get(), nullptr, digest, nullptr, nullptr, key.get(), nullptr) == 1 &&
                  EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The fixed-width r || s of a token as the DER form OpenSSL verifies.
std::optional<std::string> RawToDER(const std::string& raw, size_t half) {
  // For ES256, half is 32, so only a 64-byte signature is converted; 63 or 65 bytes give nullopt.
  if (raw.size() != 2 * half) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(p + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed only on this
  // path. BN_free ignores null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return std::nullopt;
  // OpenSSL allocates the DER buffer, which is released once it has been copied.
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Each helper prefixes one of the four failure categories that ParseToken reports.
base::Error Malformed(std::string_view what) { return base::Error::New("token is malformed: " + std::string(what)); }
base::Error Unverifiable(std::string_view what) {
  return base::Error::New("token is unverifiable: " + std::string(what));
}
base::Error BadSignature(std::string_view what) {
  return base::Error::New("token signature is invalid: " + std::string(what));
}
base::Error BadClaims(std::string_view what) {
  return base::Error::New("token has invalid claims: " + std::string(what));
}

}  // namespace

base::Result<PublicKey> ParseRSAJWK(std::string_view n64, std::string_view e64) {
  auto n = base::Base64URLDecode(n64);
  if (!n.ok()) return base::Error::Wrap(n.error(), "decode n");
  auto e = base::Base64URLDecode(e64);
  if (!e.ok()) return base::Error::Wrap(e.error(), "decode e");
  // Folds the exponent big endian: "AQAB" decodes to 01 00 01, which gives 65537, while "AA"
  // decodes to one zero byte and is refused.
  uint64_t exponent = 0;
  for (unsigned char c : *e) exponent = exponent << 8 | c;
  if (exponent == 0) return base::Error::New("invalid RSA exponent");
  BnPtr modulus(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  BnPtr exp(BN_new());
  // An empty n decodes to no bytes, which BN_bin2bn turns into zero.
  if (!modulus || BN_is_zero(modulus.get())) return base::Error::New("invalid RSA modulus");
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!exp || !bld || BN_set_word(exp.get(), exponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exp.get()) != 1) {
    return base::Error::New("invalid RSA key");
  }
  auto key = FromData("RSA", bld.get());
  if (!key.ok()) return base::Error::New("invalid RSA key");
  return PublicKey(std::move(*key), PublicKey::Type::kRSA, "");
}

base::Result<PublicKey> ParseECJWK(std::string_view crv, std::string_view x64, std::string_view y64) {
  const Curve* curve = nullptr;
  for (const auto& c : kCurves) {
    if (c.jwk_name == crv) curve = &c;
  }
  if (curve == nullptr) return base::Error::New("unsupported EC curve " + base::Quote(crv));
  auto x = base::Base64URLDecode(x64);
  if (!x.ok()) return base::Error::Wrap(x.error(), "decode x");
  auto y = base::Base64URLDecode(y64);
  if (!y.ok()) return base::Error::Wrap(y.error(), "decode y");
  // The uncompressed point: 0x04, then x and y, each at the curve's width.
  std::string point(1 + 2 * curve->bytes, '\0');
  point[0] = 0x04;
  // Each coordinate is right-aligned into the zero-filled point. For P-256 the point is 65 bytes,
  // with x at 1..32 and y at 33..64, so a 31-byte x lands at 2..32 after one zero. Leading zeros
  // beyond the width are stripped first, and 33 bytes without a leading zero are refused.
  for (auto [coord, at] : {std::pair<std::string_view, size_t>{*x, 1}, {*y, 1 + curve->bytes}}) {
    while (coord.size() > curve->bytes && coord.front() == '\0') coord.remove_prefix(1);
    if (coord.size() > curve->bytes) return base::Error::New("invalid EC point");
    point.replace(at + curve->bytes - coord.size(), coord.size(), coord);
  }
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return base::Error::New("invalid EC point");
  }
  // Whether the point lies on the curve is decided by OpenSSL inside FromData.
  auto key = FromData("EC", bld.get());
  if (!key.ok()) return base::Error::New("invalid EC point");
  // The JWK curve name is kept so that ParseToken can match it against the algorithm's curve.
  return PublicKey(std::move(*key), PublicKey::Type::kEC, std::string(curve->jwk_name));
}

base::Result<Claims> ParseToken(std::string_view token, const KeyFunc& key_for, const TokenOptions& options) {
  // Exactly two dots are required: "a.b" has no second dot, and a third dot anywhere also fails.
  // Empty segments pass this check and fail later if they do not decode.
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  auto header_text = base::Base64URLDecode(token.substr(0, dot1));
  if (!header_text.ok()) return Malformed("could not base64 decode header");
  auto header = base::ParseJson(*header_text);
  if (!header.ok() || !header->is_object()) return Malformed("could not JSON decode header");
  auto payload = base::Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload.ok()) return Malformed("could not base64 decode claim");
  // The decoder's own message follows the prefix, and its error is attached as the cause.
  auto claims = Claims::FromJson(*payload);
  if (!claims.ok())
    return base::Error::WithCause("token is malformed: could not JSON decode claim: " + claims.error().message(),
                                  claims.error());

  const auto alg_it = header->find("alg");
  // A missing or non-string alg becomes empty, so the error reads "signing method  is invalid".
  const std::string alg = alg_it != header->end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  const Algorithm* algorithm = nullptr;
  for (const auto& a : kAlgorithms) {
    if (a.name == alg) algorithm = &a;
  }
  if (algorithm == nullptr) return Unverifiable("signing method " + alg + " is invalid");

  const auto kid_it = header->find("kid");
  if (kid_it == header->end() || !kid_it->is_string()) {
    return Unverifiable("error while executing keyfunc: token missing kid header");
  }
  // The key is fetched before the signature is decoded, so a token with a malformed signature
  // still costs a key lookup.
  auto key = key_for(kid_it->get<std::string>());
  if (!key.ok())
    return base::Error::WithCause("token is unverifiable: error while executing keyfunc: " + key.error().message(),
                                  key.error());

  auto sig = base::Base64URLDecode(token.substr(dot2 + 1));
  if (!sig.ok()) return Malformed("could not base64 decode signature");
  // This check runs before verification. An ES384 header naming a P-256 key fails here even when
  // the signature was made with SHA-256 on that key.
  if (key->type() != algorithm->type || (algorithm->type == PublicKey::Type::kEC && key->curve() != algorithm->curve)) {
    return BadSignature("key is of invalid type");
  }
  // The signed text is the header and payload exactly as received, up to the second dot; nothing
  // is re-encoded.
  const std::string_view signed_part = token.substr(0, dot2);
  if (algorithm->type == PublicKey::Type::kRSA) {
    if (!Verify(*key, algorithm->digest, signed_part, *sig)) return BadSignature("crypto/rsa: verification error");
  } else {
    size_t half = 0;
    for (const auto& c : kCurves) {
      // Every EC algorithm's curve appears in kCurves, so half is always set here.
      if (c.jwk_name == algorithm->curve) half = c.bytes;
    }
    auto der = RawToDER(*sig, half);
    if (!der || !Verify(*key, algorithm->digest, signed_part, *der)) return BadSignature("ECDSA verification failed");
  }

  const RegisteredClaims& reg = claims->registered;
  // Expiry is strict: a token whose exp equals now is expired, while one whose nbf equals now is
  // accepted.
  if (reg.expires_at && !(options.now < *reg.expires_at)) return BadClaims("token is expired");
  if (reg.not_before && options.now < *reg.not_before) return BadClaims("token is not valid yet");
  if (!options.audience.empty() &&
      std::find(reg.audience.begin(), reg.audience.end(), options.audience) == reg.audience.end()) {
    return BadClaims("token has invalid audience");
  }
  // With an issuer set, a token without "iss" fails as a mismatch, as the "no issuer" test case
  // shows.
  if (!options.issuer.empty() && reg.issuer != options.issuer) return BadClaims("token has invalid issuer");
  return claims;
}

}  // namespace orvel::auth
