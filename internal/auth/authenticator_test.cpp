/*
 * Exercises the authenticator through its HTTP middleware, its direct bearer check and the role
 * middleware. Serve builds a GET request, sets the Authorization header and any front-door claims,
 * runs the wrapped handler and copies back whatever claims the request holds afterwards. Recording
 * is the inner handler: a "reached" body shows the request got through. The key-set tests share
 * one RSA key and one P-384 key across the suite, a manual clock and a local key-set server whose
 * hit count shows how often the authenticator fetched. Each test builds its own authenticator, so
 * no cached keys carry over from one test to the next.
 */
#include "internal/auth/authenticator.h"

#include <gtest/gtest.h>

#include "internal/auth/test_util.h"

namespace orvel::auth {
namespace {

using testing::KeySetServer;
using testing::TestKey;

// Runs `h` on a request with these headers; the answer and the claims the
// handler behind saw.
struct Outcome {
  // After the call, body is "reached" only when the request got past the middleware to Recording.
  httpserver::Response res;
  // Stays empty when the request holds no claims after the call, for example with a disabled
  // authenticator and no front door.
  std::optional<Claims> seen;
};
Outcome Serve(const httpserver::Handler& wrapped_around, std::string_view authorization,
              std::optional<Claims> front_door = std::nullopt) {
  auto req = httpserver::Request::Make("GET", "/api/v1/calls");
  // An empty argument leaves the header out entirely, which is how the missing-header case is
  // sent.
  if (!authorization.empty()) req->headers.Set("Authorization", authorization);
  // Attaches claims before the middleware runs, as the daemon's front door would; the
  // disabled-authenticator test checks that they survive.
  if (front_door) SetClaims(*req, *front_door);
  Outcome out;
  wrapped_around(*req, out.res);
  // The claims are copied because the request is destroyed when Serve returns.
  if (const Claims* c = ClaimsFromRequest(*req)) out.seen = *c;
  return out;
}

httpserver::Handler Recording() {
  return [](httpserver::Request&, httpserver::Response& res) { res.body = "reached"; };
}

TEST(BearerTest, OnlyTheBearerSchemeGivesAToken) {
  // The expectations require the scheme to match without regard to case and the token to be
  // trimmed, so "bearer   abc  " gives "abc". "Bearerabc" has no separator and gives nothing,
  // while inner spaces are kept, so "Bearer a b" gives "a b".
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer abc", "abc"}, {"BEARER abc", "abc"}, {"bearer   abc  ", "abc"}, {"Basic abc", ""},
      {"Bearer", ""},        {"Bearerabc", ""},     {"Bearer ", ""},           {"", ""},
      {"Bearer a b", "a b"},
  };
  for (const auto& [header, token] : cases) EXPECT_EQ(ExtractBearerToken(header), token) << header;
}

TEST(AuthenticatorTest, ServiceSecrets) {
  config::AuthConfig cfg;
  // Each entry is subject, tenant and token. The first and third share a secret, and the checks
  // below require the later entry to win.
  cfg.service_secrets = {
      {"first", "t-1", "shared-secret"}, {"agent", "t-2", "agent-secret"}, {"second", "t-3", "shared-secret"}};
  Authenticator auth(cfg);
  ASSERT_TRUE(auth.IsEnabled());
  const httpserver::Handler h = auth.Wrap(Recording());

  auto ok = Serve(h, "Bearer shared-secret");
  EXPECT_EQ(ok.res.body, "reached");
  ASSERT_TRUE(ok.seen);
  EXPECT_EQ(ok.seen->subject(), "second");  // the later of two equal secrets
  EXPECT_EQ(ok.seen->tenant_id, "t-3");
  // A service secret carries exactly the role "service", which HasAnyRole and RequireRoles accept
  // for any role list.
  EXPECT_EQ(ok.seen->roles, std::vector<std::string>{"service"});

  struct Case {
    std::string header;
    std::string body;
  };
  // A missing header or another scheme gets the header message. A bearer that is one character
  // short of a secret, or one longer, gets "invalid token", so only a whole-secret match counts.
  const Case refused[] = {
      {"", "{\"error\":\"missing or invalid Authorization header\"}\n"},
      {"Basic shared-secret", "{\"error\":\"missing or invalid Authorization header\"}\n"},
      {"Bearer shared-secre", "{\"error\":\"invalid token\"}\n"},
      {"Bearer shared-secret-", "{\"error\":\"invalid token\"}\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.header);
    auto out = Serve(h, c.header);
    EXPECT_EQ(out.res.status, 401);
    EXPECT_EQ(out.res.body, c.body);
    EXPECT_EQ(out.res.headers.Get("Content-Type"), "application/json");
  }
  // With no key-set URL, a token that matches no secret fails with this exact message, without any
  // key-set lookup.
  EXPECT_EQ(auth.ValidateBearer("nope").error().message(),
            "auth: bearer matches no configured service_secret and no JWKS is configured");
}

TEST(AuthenticatorTest, ADisabledAuthenticatorPassesEverythingUnchanged) {
  Authenticator auth(config::AuthConfig{});
  EXPECT_FALSE(auth.IsEnabled());
  Claims local;
  local.registered.subject = "local";
  local.roles = {"admin"};
  // A disabled authenticator ignores the bearer header and leaves the front-door claims in place,
  // so the subject stays "local".
  auto out = Serve(auth.Wrap(Recording()), "Bearer whatever", local);
  EXPECT_EQ(out.res.body, "reached");
  ASSERT_TRUE(out.seen);
  EXPECT_EQ(out.seen->subject(), "local");
  // Without a front door nothing attaches claims, so the handler sees none.
  EXPECT_FALSE(Serve(auth.Wrap(Recording()), "").seen);
}

class KeySetTest : public ::testing::Test {
 protected:
  // The keys are created once per suite and shared by every test in it; TearDownTestSuite frees
  // them.
  static void SetUpTestSuite() {
    rsa_ = new TestKey("RSA");
    ec_ = new TestKey("P-384");
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }
  config::AuthConfig Config() const {
    config::AuthConfig cfg;
    cfg.jwks_url = keys_.url();
    cfg.issuer = "https://idp.orvel.example";
    cfg.audience = "orvel";
    return cfg;
  }
  // Token times and cache freshness both follow clock_, so tests age tokens and the cache only by
  // advancing it. `gap` becomes the minimum wait between fetches.
  Authenticator Make(base::Duration gap = std::chrono::seconds(5)) {
    return Authenticator(Config(), {.clock = &clock_, .min_refetch_gap = gap});
  }
  // Signs a token that expires 60 s after the manual clock's current time. Its issuer matches
  // Config, and its audience is a list that includes the configured audience, so a list member
  // must satisfy the audience check.
  std::string Token(const std::string& kid, const TestKey& key, const std::string& alg) const {
    const int64_t now = clock_.Now().UnixSeconds();
    return key.Sign({{"alg", alg}, {"kid", kid}},
                    {{"sub", "ada"},
                     {"roles", {"viewer"}},
                     {"tenant_id", "t-9"},
                     {"iss", "https://idp.orvel.example"},
                     {"aud", {"orvel", "other"}},
                     {"exp", now + 60}},
                    alg);
  }

  static TestKey* rsa_;
  static TestKey* ec_;
  // Starts at a fixed Unix second, so token times are the same on every run.
  base::ManualClock clock_{base::Time::FromUnix(1'800'000'000)};
  KeySetServer keys_;
};
TestKey* KeySetTest::rsa_ = nullptr;
TestKey* KeySetTest::ec_ = nullptr;

TEST_F(KeySetTest, TokensSignedByTheKeySetsKeysAreAccepted) {
  base::Json lower = rsa_->Jwk("r1");
  lower["kty"] = "rsa";  // the type is read without regard to case
  // The set holds an RSA key with a lowercase type, a P-384 key and an "oct" key; the last is
  // there only to show that it is never used for verification.
  keys_.SetKeys({lower, ec_->Jwk("e1"), {{"kid", "s1"}, {"kty", "oct"}, {"k", "c2VjcmV0"}}});
  Authenticator auth = Make();
  const httpserver::Handler h = auth.Wrap(Recording());
  // An RS512 token and an ES384 token are both accepted, and both yield the tenant and roles from
  // the payload.
  for (const auto& token : {Token("r1", *rsa_, "RS512"), Token("e1", *ec_, "ES384")}) {
    auto out = Serve(h, "Bearer " + token);
    EXPECT_EQ(out.res.body, "reached");
    ASSERT_TRUE(out.seen);
    EXPECT_EQ(out.seen->tenant_id, "t-9");
    EXPECT_EQ(out.seen->roles, std::vector<std::string>{"viewer"});
  }
  EXPECT_EQ(keys_.hits(), 1);  // one fetch served both
  // The symmetric key is not a signing key of ours.
  EXPECT_EQ(
      Serve(h, "Bearer " + TestKey::SignHS256({{"alg", "HS256"}, {"kid", "s1"}}, {{"sub", "x"}}, "secret")).res.status,
      401);
}

TEST_F(KeySetTest, FetchFailuresAndUnusableSets) {
  Authenticator auth = Make();
  const std::string token = Token("r1", *rsa_, "RS256");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"only symmetric keys", 200, R"({"keys":[{"kid":"s","kty":"oct","k":"eA"}]})",
       "auth: JWKS contains no usable signing keys"},
      {"broken RSA record", 200, R"({"keys":[{"kid":"r1","kty":"RSA","n":"AQAB","e":"AA"}]})",
       "auth: JWKS contains no usable signing keys"},
      {"not found", 404, "", "auth: fetch JWKS: unexpected status 404 Not Found"},
      {"not JSON", 200, "<html>", "auth: parse JWKS: "},
  };
  // Each case advances the clock past the 5 s gap so that the next validation fetches again, then
  // serves a failing response. The expected message is compared only by prefix, because the JSON
  // parser adds its own detail after "parse JWKS: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(std::chrono::seconds(10));  // past the gap between fetches
    keys_.SetStatus(c.status);
    keys_.SetBody(c.body);
    auto got = auth.ValidateBearer(token);
    ASSERT_FALSE(got.ok());
    const std::string want =
        "auth: parse token: token is unverifiable: error while executing keyfunc: auth: JWKS fetch failed: " + c.error;
    EXPECT_EQ(got.error().message().substr(0, want.size()), want);
  }

  // An unreachable key set.
  config::AuthConfig cfg = Config();
  // Nothing listens on port 1 of the loopback address, so the fetch fails. The middleware still
  // answers only "invalid token" and keeps the reason out of the body.
  cfg.jwks_url = "http://127.0.0.1:1/jwks";
  Authenticator unreachable(cfg);
  auto out = Serve(unreachable.Wrap(Recording()), "Bearer " + token);
  EXPECT_EQ(out.res.status, 401);
  EXPECT_EQ(out.res.body, "{\"error\":\"invalid token\"}\n");
}

TEST_F(KeySetTest, UnknownKeyIdentifiersFetchAtMostOncePerGap) {
  keys_.SetKeys({rsa_->Jwk("r1")});
  Authenticator auth = Make(std::chrono::seconds(5));
  EXPECT_TRUE(auth.ValidateBearer(Token("r1", *rsa_, "RS256")).ok());
  EXPECT_EQ(keys_.hits(), 1);
  // Twenty unknown key ids inside the 5 s gap each fail with "not found in JWKS", yet none
  // triggers a fetch, so hits stays 1.
  for (int i = 0; i < 20; ++i) {
    auto got = auth.ValidateBearer(Token("made-up-" + std::to_string(i), *rsa_, "RS256"));
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("not found in JWKS"), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(keys_.hits(), 1);
  // After the gap a new key is found by the next fetch.
  keys_.SetKeys({rsa_->Jwk("r1"), ec_->Jwk("e2")});
  // Six seconds passes the 5 s gap, so the unknown id "e2" triggers one refetch, which finds it;
  // hits becomes 2.
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_TRUE(auth.ValidateBearer(Token("e2", *ec_, "ES384")).ok());
  EXPECT_EQ(keys_.hits(), 2);
}

TEST_F(KeySetTest, ACachedKeyServesWhileRefreshesFail) {
  config::AuthConfig cfg = Config();
  cfg.jwks_refresh_interval = std::chrono::seconds(0);  // 300 s
  // The logger shares ownership of the sink, and the raw pointer reads its captured lines later.
  base::CapturingSink* sink = nullptr;
  auto shared = std::make_shared<base::CapturingSink>();
  sink = shared.get();
  Authenticator auth(cfg, {.clock = &clock_, .logger = base::Logger(shared, base::LogLevel::kDebug)});
  keys_.SetKeys({rsa_->Jwk("r1")});
  EXPECT_TRUE(auth.ValidateBearer(Token("r1", *rsa_, "RS256")).ok());
  keys_.SetStatus(500);
  // At 299 s after the first fetch the set is still fresh under the 300 s interval, so the failing
  // server is not contacted.
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(auth.ValidateBearer(Token("r1", *rsa_, "RS256")).ok());
  EXPECT_EQ(keys_.hits(), 1);  // still fresh at 299 s
  // At 301 s the set is stale. The refresh hits the 500 response, the cached "r1" key still
  // verifies the token, and exactly one warning is logged.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(auth.ValidateBearer(Token("r1", *rsa_, "RS256")).ok());
  EXPECT_EQ(keys_.hits(), 2);
  EXPECT_EQ(sink->Count("auth: JWKS refresh failed, using cached key"), 1u);
}

TEST(RequireRolesTest, ServiceAndListedRolesPass) {
  struct Case {
    std::vector<std::string> allowed;
    std::optional<std::vector<std::string>> held;  // none: no claims
    int status;
  };
  // Traced cases: "service" passes an "admin" list, an empty allowed list passes any claims, and
  // no claims at all passes. "Admin" against a held "admin" is refused, because roles are compared
  // exactly.
  const Case cases[] = {
      {{"admin"}, std::vector<std::string>{"service"}, 200},
      {{"admin"}, std::vector<std::string>{"viewer"}, 403},
      {{"admin"}, std::vector<std::string>{"viewer", "admin"}, 200},
      {{}, std::vector<std::string>{}, 200},
      {{"admin"}, std::nullopt, 200},
      {{"Admin"}, std::vector<std::string>{"admin"}, 403},
  };
  for (const auto& c : cases) {
    auto req = httpserver::Request::Make("DELETE", "/api/v1/tenant/data");
    if (c.held) {
      Claims claims;
      claims.roles = *c.held;
      SetClaims(*req, claims);
    }
    httpserver::Response res;
    // RequireRoles builds a middleware, which is applied to Recording and then invoked on the
    // request.
    RequireRoles(c.allowed)(Recording())(*req, res);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"insufficient permissions\"}\n");
    }
  }
}

}  // namespace
}  // namespace orvel::auth
