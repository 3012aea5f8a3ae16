// Signed JSON Web Tokens: the public keys of a key set, and the check of a
// token against one of them.
//
// Only RS256, RS384, RS512 (RSA, PKCS #1 v1.5) and ES256, ES384, ES512
// (ECDSA on P-256, P-384, P-521) are accepted; "none", HMAC and every other
// algorithm are refused, and the key must be of the algorithm's type (and
// curve), so a public key can never serve as an HMAC secret.
//
//   auto claims = auth::ParseToken(token, [&](std::string_view kid) { return cache.GetKey(kid); },
//                                  {.issuer = "https://idp.orvel.example", .audience = "orvel", .now = clock.Now()});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/claims.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvel::auth {

class PublicKey {
 public:
  enum class Type { kRSA, kEC };

  Type type() const { return type_; }
  // "P-256", "P-384" or "P-521" for an EC key; empty for RSA.
  const std::string& curve() const { return curve_; }
  EVP_PKEY* get() const { return key_.get(); }

 private:
  friend base::Result<PublicKey> ParseRSAJWK(std::string_view n, std::string_view e);
  friend base::Result<PublicKey> ParseECJWK(std::string_view crv, std::string_view x, std::string_view y);
  PublicKey(std::shared_ptr<EVP_PKEY> key, Type type, std::string curve)
      : key_(std::move(key)), type_(type), curve_(std::move(curve)) {}

  std::shared_ptr<EVP_PKEY> key_;
  Type type_;
  std::string curve_;
};

// An RSA key from a key record's unpadded base64url `n` (modulus, big
// endian) and `e` (exponent, folded big endian into 64 bits). Fails with
// "decode n: %w", "decode e: %w", "invalid RSA modulus", "invalid RSA
// exponent".
base::Result<PublicKey> ParseRSAJWK(std::string_view n, std::string_view e);

// An EC key on the curve `crv` ("P-256", "P-384", "P-521") at (x, y).
// Fails with "unsupported EC curve %q", "decode x: %w", "decode y: %w",
// "invalid EC point" (also for a point off the curve).
base::Result<PublicKey> ParseECJWK(std::string_view crv, std::string_view x, std::string_view y);

struct TokenOptions {
  std::string issuer;    // when set, "iss" must equal it
  std::string audience;  // when set, "aud" must contain it
  base::Time now;        // "exp" and "nbf", when present, are checked against it without leeway
};

// The key for a token's "kid" header.
using KeyFunc = std::function<base::Result<PublicKey>(std::string_view kid)>;

// Checks the token's form, algorithm, key, signature and claims, in that
// order, and gives its claims. Failures read as "token is malformed: ...",
// "token is unverifiable: ...", "token signature is invalid: ..." or
// "token has invalid claims: ..."; the key function's error is quoted after
// "error while executing keyfunc: ".
base::Result<Claims> ParseToken(std::string_view token, const KeyFunc& key, const TokenOptions& options);

}  // namespace orvel::auth
