/*
 * Tests ParseToken and the key-record parsers against keys generated once for the suite. A fixed
 * now, and a payload whose times sit a minute on either side of it, make tokens valid by default.
 * Each failing case changes one thing, from the key or header down to a single claim or segment,
 * and checks the exact error text, so both the order of checks and the wording of each error are
 * pinned. Keys are served by rebuilding them from their key-set records, so accepted tokens also
 * exercise ParseRSAJWK and ParseECJWK.
 */
#include "internal/auth/jwt.h"

#include <gtest/gtest.h>

#include "internal/auth/test_util.h"

namespace orvel::auth {
namespace {

using testing::TestKey;

const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// exp and nbf are kNow plus and minus 60 seconds, and iss and aud match Options, so a token with
// this payload passes every claim check.
base::Json Payload() {
  return {{"email", "ada@orvel.example"},
          {"roles", {"admin", "viewer"}},
          {"tenant_id", "t-1"},
          {"plan", "pro"},
          {"iss", "https://idp.orvel.example"},
          {"sub", "ada"},
          {"aud", "orvel"},
          {"exp", 1'800'000'060},
          {"nbf", 1'799'999'940},
          {"iat", 1'799'999'940},
          {"jti", "j-1"}};
}

class JWTTest : public ::testing::Test {
 protected:
  // The keys are generated once for the suite, reused by every test and freed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    rsa_ = new TestKey("RSA");
    other_rsa_ = new TestKey("RSA");
    p256_ = new TestKey("P-256");
    p384_ = new TestKey("P-384");
    p521_ = new TestKey("P-521");
  }
  static void TearDownTestSuite() {
    for (TestKey* k : {rsa_, other_rsa_, p256_, p384_, p521_}) delete k;
  }

  // Keys by kid, as a key set would hold them.
  static KeyFunc Keys() {
    // other_rsa_ has no kid here, so its signatures are checked against rsa_'s key. The not-found
    // message copies the key cache's wording, so the expected text matches a real lookup.
    return [](std::string_view kid) -> base::Result<PublicKey> {
      const TestKey* k = kid == "rsa"    ? rsa_
                         : kid == "p256" ? p256_
                         : kid == "p384" ? p384_
                         : kid == "p521" ? p521_
                                         : nullptr;
      if (k == nullptr) return base::Error::New("auth: key \"" + std::string(kid) + "\" not found in JWKS");
      const base::Json jwk = k->Jwk(std::string(kid));
      // The record's kty picks the parser, and any record that is not RSA is treated as EC.
      if (jwk["kty"] == "RSA") return ParseRSAJWK(jwk["n"].get<std::string>(), jwk["e"].get<std::string>());
      return ParseECJWK(jwk["crv"].get<std::string>(), jwk["x"].get<std::string>(), jwk["y"].get<std::string>());
    };
  }
  static TokenOptions Options() { return {.issuer = "https://idp.orvel.example", .audience = "orvel", .now = kNow}; }

  static TestKey* rsa_;
  static TestKey* other_rsa_;
  static TestKey* p256_;
  static TestKey* p384_;
  static TestKey* p521_;
};
TestKey* JWTTest::rsa_ = nullptr;
TestKey* JWTTest::other_rsa_ = nullptr;
TestKey* JWTTest::p256_ = nullptr;
TestKey* JWTTest::p384_ = nullptr;
TestKey* JWTTest::p521_ = nullptr;

TEST_F(JWTTest, AcceptsEachAlgorithmWithItsKey) {
  struct Case {
    std::string alg;
    std::string kid;
    TestKey* key;
  };
  const Case cases[] = {{"RS256", "rsa", rsa_},   {"RS384", "rsa", rsa_},   {"RS512", "rsa", rsa_},
                        {"ES256", "p256", p256_}, {"ES384", "p384", p384_}, {"ES512", "p521", p521_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    // Each algorithm is signed with a key of its own type and curve. The claim checks below
    // confirm that the payload is decoded, not only verified.
    const std::string token = c.key->Sign({{"alg", c.alg}, {"typ", "JWT"}, {"kid", c.kid}}, Payload(), c.alg);
    auto claims = ParseToken(token, Keys(), Options());
    ASSERT_TRUE(claims.ok()) << claims.error().message();
    EXPECT_EQ(claims->email, "ada@orvel.example");
    EXPECT_EQ(claims->roles, (std::vector<std::string>{"admin", "viewer"}));
    EXPECT_EQ(claims->tenant_id, "t-1");
    EXPECT_EQ(claims->plan, "pro");
    EXPECT_EQ(claims->subject(), "ada");
    EXPECT_EQ(claims->registered.audience, std::vector<std::string>{"orvel"});
    EXPECT_EQ(claims->registered.expires_at, base::Time::FromUnix(1'800'000'060));
  }
}

TEST_F(JWTTest, RefusesEveryOtherToken) {
  // A null value removes the claim, so {"iss", nullptr} yields a payload with no issuer.
  auto with = [](std::initializer_list<std::pair<const std::string, base::Json>> changes) {
    base::Json p = Payload();
    for (const auto& [k, v] : changes) {
      if (v.is_null()) {
        p.erase(k);
      } else {
        p[k] = v;
      }
    }
    return p;
  };
  const base::Json rs256 = {{"alg", "RS256"}, {"kid", "rsa"}};
  // good is reused to build the segment-count, tampered-payload and padded-signature cases.
  const std::string good = rsa_->Sign(rs256, Payload(), "RS256");
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  // The HS256 token uses the RSA key's PEM text as its secret and fails at the algorithm lookup,
  // before any key is fetched. "ES384 naming a P-256 key" is signed with SHA-256 yet fails on the
  // curve mismatch before verification. The tampered token keeps good's header and signature and
  // swaps only the payload. The "==" case fails because signatures must be unpadded base64url.
  const Case cases[] = {
      {"signed by another key", other_rsa_->Sign(rs256, Payload(), "RS256"),
       "token signature is invalid: crypto/rsa: verification error"},
      {"unknown kid", rsa_->Sign({{"alg", "RS256"}, {"kid", "nope"}}, Payload(), "RS256"),
       "token is unverifiable: error while executing keyfunc: auth: key \"nope\" not found in JWKS"},
      {"no kid", rsa_->Sign({{"alg", "RS256"}}, Payload(), "RS256"),
       "token is unverifiable: error while executing keyfunc: token missing kid header"},
      {"kid not a text", rsa_->Sign({{"alg", "RS256"}, {"kid", 7}}, Payload(), "RS256"),
       "token is unverifiable: error while executing keyfunc: token missing kid header"},
      {"alg none", TestKey::Encode({{"alg", "none"}, {"kid", "rsa"}}) + "." + TestKey::Encode(Payload()) + ".",
       "token is unverifiable: signing method none is invalid"},
      {"HS256 with the RSA public key as secret",
       TestKey::SignHS256({{"alg", "HS256"}, {"kid", "rsa"}}, Payload(), rsa_->PublicPEM()),
       "token is unverifiable: signing method HS256 is invalid"},
      {"ES256 naming an RSA key", p256_->Sign({{"alg", "ES256"}, {"kid", "rsa"}}, Payload(), "ES256"),
       "token signature is invalid: key is of invalid type"},
      {"RS256 naming an EC key", rsa_->Sign({{"alg", "RS256"}, {"kid", "p256"}}, Payload(), "RS256"),
       "token signature is invalid: key is of invalid type"},
      {"ES384 naming a P-256 key", p256_->Sign({{"alg", "ES384"}, {"kid", "p256"}}, Payload(), "ES256"),
       "token signature is invalid: key is of invalid type"},
      {"expired", rsa_->Sign(rs256, with({{"exp", 1'800'000'000}}), "RS256"),
       "token has invalid claims: token is expired"},
      {"not yet valid", rsa_->Sign(rs256, with({{"nbf", 1'800'000'001}}), "RS256"),
       "token has invalid claims: token is not valid yet"},
      {"other issuer", rsa_->Sign(rs256, with({{"iss", "https://evil.example"}}), "RS256"),
       "token has invalid claims: token has invalid issuer"},
      {"no issuer", rsa_->Sign(rs256, with({{"iss", nullptr}}), "RS256"),
       "token has invalid claims: token has invalid issuer"},
      {"other audience", rsa_->Sign(rs256, with({{"aud", {"a", "b"}}}), "RS256"),
       "token has invalid claims: token has invalid audience"},
      {"roles of the wrong kind", rsa_->Sign(rs256, with({{"roles", "admin"}}), "RS256"),
       "token is malformed: could not JSON decode claim: json: cannot unmarshal string into field roles of type "
       "[]string"},
      {"two segments", "a.b", "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x", "token is malformed: token contains an invalid number of segments"},
      {"payload changed after signing",
       good.substr(0, good.find('.')) + "." + TestKey::Encode(with({{"tenant_id", "t-2"}})) +
           good.substr(good.rfind('.')),
       "token signature is invalid: crypto/rsa: verification error"},
      {"padded signature", good + "==", "token is malformed: could not base64 decode signature"},
  };
  // Errors are compared whole, including the prefix and any quoted cause.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = ParseToken(c.token, Keys(), Options());
    ASSERT_FALSE(claims.ok());
    EXPECT_EQ(claims.error().message(), c.error);
  }
}

TEST_F(JWTTest, TimesAreOptionalAndCheckedWithoutLeeway) {
  const base::Json header = {{"alg", "ES256"}, {"kid", "p256"}};
  base::Json bare = Payload();
  bare.erase("exp");
  bare.erase("nbf");
  // A payload without exp or nbf passes every check.
  EXPECT_TRUE(ParseToken(p256_->Sign(header, bare, "ES256"), Keys(), Options()).ok());
  TokenOptions no_checks{.now = kNow};
  // edge has no issuer or audience, so it runs with options that check neither. An exp half a
  // second after now passes because the comparison is strict and keeps fractions, and an nbf equal
  // to now passes.
  base::Json edge = {{"exp", 1'800'000'000.5}, {"nbf", 1'800'000'000}};
  EXPECT_TRUE(ParseToken(p256_->Sign(header, edge, "ES256"), Keys(), no_checks).ok());
  // An exp equal to now fails, since now must be strictly before it.
  edge["exp"] = 1'800'000'000;
  EXPECT_FALSE(ParseToken(p256_->Sign(header, edge, "ES256"), Keys(), no_checks).ok());
}

TEST(JWKTest, KeyRecordsThatDoNotParse) {
  const TestKey ec("P-256");
  const base::Json jwk = ec.Jwk("k");
  const std::string x = jwk["x"], y = jwk["y"];
  struct Case {
    std::string name;
    base::Result<PublicKey> got;
    std::string error;
  };
  // "AA" is one zero byte, and "" decodes to nothing and so to a zero modulus. "a+b/" fails at
  // index 1 because '+' is not in the base64url alphabet. Repeating x as y gives a point that
  // OpenSSL rejects. 33 bytes of 0x01 have no leading zero to strip, so they exceed the 32-byte
  // width.
  const Case cases[] = {
      {"zero exponent", ParseRSAJWK("AQAB", "AA"), "invalid RSA exponent"},
      {"empty modulus", ParseRSAJWK("", "AQAB"), "invalid RSA modulus"},
      {"modulus not base64url", ParseRSAJWK("a+b/", "AQAB"), "decode n: illegal base64 data at input byte 1"},
      {"curve unknown", ParseECJWK("P-192", x, y), "unsupported EC curve \"P-192\""},
      {"x not base64url", ParseECJWK("P-256", "!!", y), "decode x: illegal base64 data at input byte 0"},
      {"point off the curve", ParseECJWK("P-256", x, x), "invalid EC point"},
      {"coordinate too long", ParseECJWK("P-256", base::Base64URLEncode(std::string(33, '\x01')), y),
       "invalid EC point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  // The unchanged record parses, so each failure above comes from its single edit.
  EXPECT_TRUE(ParseECJWK("P-256", x, y).ok());
}

}  // namespace
}  // namespace orvel::auth
