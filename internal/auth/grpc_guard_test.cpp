/*
 * Runs a real gRPC server on a loopback port with an event service whose methods call GuardCall
 * first, and drives it through a client channel to check each step of the chain. Start builds the
 * authenticator and the service from one config, so the allowed roles come from the same config as
 * the authenticator, and TearDown shuts the server down. PublishEvent puts the subject the guard
 * saw, or "no claims", into the ack's event id, so a test sees both the status and the identity.
 * The last test calls the tenant and role checks directly, without a server.
 */
#include "internal/auth/grpc_guard.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/auth/test_util.h"
#include "pkg/proto/health.h"
#include "tarnix/v1/approvals.grpc.pb.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::auth {
namespace {

using testing::KeySetServer;
using testing::TestKey;

// Event and approval services whose methods run the guard first; a call
// that passes answers the caller's subject.
class Guarded final : public tarnix::v1::EventService::Service {
 public:
  // Holds the authenticator by reference. The fixture's auth_ owns it, and TearDown stops the
  // server before the fixture members are destroyed.
  Guarded(const Authenticator& auth, std::vector<std::string> roles) : auth_(auth), roles_(std::move(roles)) {}

  grpc::Status PublishEvent(grpc::ServerContext* ctx, const tarnix::v1::Event* req,
                            tarnix::v1::EventAck* ack) override {
    return Answer(*ctx, "/tarnix.v1.EventService/PublishEvent", *req, ack);
  }
  grpc::Status PublishBatch(grpc::ServerContext* ctx, const tarnix::v1::EventBatch* req,
                            tarnix::v1::BatchAck*) override {
    // Only the status matters here. EventBatch has no tenant_id accessor, so the template's scope
    // check passes it.
    std::optional<Claims> claims;
    return GuardCall(auth_, roles_, *ctx, "/tarnix.v1.EventService/PublishBatch", *req, &claims);
  }

 private:
  template <typename M>
  grpc::Status Answer(grpc::ServerContext& ctx, std::string_view method, const M& req, tarnix::v1::EventAck* ack) {
    std::optional<Claims> claims;
    if (auto st = GuardCall(auth_, roles_, ctx, method, req, &claims); !st.ok()) return st;
    // GuardCall leaves `claims` empty when the authenticator is disabled, so "no claims" marks
    // that case.
    ack->set_event_id(claims ? claims->subject() : "no claims");
    return grpc::Status::OK;
  }
  const Authenticator& auth_;
  std::vector<std::string> roles_;
};

class GuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new TestKey("P-256"); }
  static void TearDownTestSuite() { delete key_; }

  void Start(const config::AuthConfig& cfg) {
    auth_ = std::make_unique<Authenticator>(cfg);
    service_ = std::make_unique<Guarded>(*auth_, cfg.allowed_roles);
    // Enabled before the server is built, so the Health stub at the end of the first test reaches
    // a live service.
    proto::EnableHealthService();
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, and BuildAndStart writes it into `port`. The
    // channel is created afterwards so that it uses that port.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // PublishEvent for `tenant` with this authorization metadata (none when
  // empty); the status, and the subject the method saw.
  std::pair<grpc::Status, std::string> Publish(const std::string& authorization, const std::string& tenant) {
    auto stub = tarnix::v1::EventService::NewStub(channel_);
    grpc::ClientContext ctx;
    // An empty string sends no metadata at all, which is the "missing authorization metadata"
    // case.
    if (!authorization.empty()) ctx.AddMetadata("authorization", authorization);
    tarnix::v1::Event ev;
    ev.set_tenant_id(tenant);
    tarnix::v1::EventAck ack;
    grpc::Status st = stub->PublishEvent(&ctx, ev, &ack);
    return {st, ack.event_id()};
  }

  std::string Token(const std::vector<std::string>& roles, const std::string& tenant) const {
    // The token carries only sub, roles and tenant_id, and the configs in these tests set no
    // issuer or audience.
    return key_->Sign({{"alg", "ES256"}, {"kid", "k"}}, {{"sub", "ada"}, {"roles", roles}, {"tenant_id", tenant}},
                      "ES256");
  }

  static TestKey* key_;
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<Guarded> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};
TestKey* GuardTest::key_ = nullptr;

TEST_F(GuardTest, EachCheckInTheChainsOrder) {
  KeySetServer keys;
  keys.SetKeys({key_->Jwk("k")});
  config::AuthConfig cfg;
  cfg.jwks_url = keys.url();
  cfg.allowed_roles = {"operator"};
  // The secret's subject is "agent-7" and its tenant is "t-1", which the cases below rely on.
  cfg.service_secrets = {{"agent-7", "t-1", "agent-secret"}};
  Start(cfg);

  struct Case {
    std::string name;
    std::string authorization;
    std::string tenant;
    grpc::StatusCode code;
    std::string message;  // or, when OK, the subject seen
  };
  // The cases follow the chain in order: authentication, roles, tenant scope. A service secret
  // passes the "operator" role check through its "service" role. The lowercase, padded "bearer
  // agent-secret " is still accepted. "T-1" differs from the token's "t-1", so the scope check
  // refuses it.
  const Case cases[] = {
      {"no authorization", "", "t-1", grpc::UNAUTHENTICATED, "missing authorization metadata"},
      {"another scheme", "Basic agent-secret", "t-1", grpc::UNAUTHENTICATED, "invalid authorization metadata"},
      {"unknown secret", "Bearer wrong", "t-1", grpc::UNAUTHENTICATED, "invalid token"},
      {"service secret, own tenant", "Bearer agent-secret", "t-1", grpc::OK, "agent-7"},
      {"service secret, no tenant in the message", "bearer  agent-secret ", "", grpc::OK, "agent-7"},
      {"service secret, other tenant", "Bearer agent-secret", "t-2", grpc::PERMISSION_DENIED, "tenant scope mismatch"},
      {"token without the role", "Bearer " + Token({"viewer"}, "t-1"), "t-1", grpc::PERMISSION_DENIED,
       "insufficient permissions"},
      {"token with the role", "Bearer " + Token({"operator"}, "t-1"), "t-1", grpc::OK, "ada"},
      {"token with the role, other tenant in capitals", "Bearer " + Token({"operator"}, "t-1"), "T-1",
       grpc::PERMISSION_DENIED, "tenant scope mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, subject] = Publish(c.authorization, c.tenant);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(c.code == grpc::OK ? subject : st.error_message(), c.message);
  }

  // A batch carries no tenant of its own and passes the scope check.
  auto stub = tarnix::v1::EventService::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer agent-secret");
  tarnix::v1::EventBatch batch;
  // The batch's one event names "t-2", a tenant other than the secret's, yet only a top-level
  // tenant_id is checked, so the call passes.
  batch.add_events()->set_tenant_id("t-2");
  tarnix::v1::BatchAck ack;
  EXPECT_TRUE(stub->PublishBatch(&ctx, batch, &ack).ok());

  // The health service needs no metadata.
  auto health = grpc::health::v1::Health::NewStub(channel_);
  grpc::ClientContext hctx;
  grpc::health::v1::HealthCheckResponse hres;
  // The Check call sends no authorization metadata and is still expected to succeed.
  EXPECT_TRUE(health->Check(&hctx, {}, &hres).ok());
}

TEST_F(GuardTest, WithoutAnAuthenticatorEveryCallPasses) {
  // Neither a key-set URL nor a secret is configured, so the authenticator is off. GuardCall
  // leaves claims empty, and both later checks pass on null claims.
  Start(config::AuthConfig{.allowed_roles = {"operator"}});
  auto [st, subject] = Publish("Bearer anything", "any-tenant");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(subject, "no claims");
}

TEST(TenantScopeTest, Table) {
  Claims a;
  a.tenant_id = "A";
  Claims none;
  tarnix::v1::WatchDecisionRequest watch;
  watch.set_tenant_id("B");
  // Claims for "A" are refused for message tenant "B". The same tenant or an empty one passes, and
  // so do claims without a tenant or no claims at all.
  EXPECT_EQ(CheckTenantScope(&a, watch).error_code(), grpc::PERMISSION_DENIED);
  watch.set_tenant_id("A");
  EXPECT_TRUE(CheckTenantScope(&a, watch).ok());
  watch.set_tenant_id("");
  EXPECT_TRUE(CheckTenantScope(&a, watch).ok());
  watch.set_tenant_id("B");
  EXPECT_TRUE(CheckTenantScope(&none, watch).ok());
  EXPECT_TRUE(CheckTenantScope(nullptr, watch).ok());
  // The health method passes the role check even though the claims lack "x", while the approval
  // method is refused.
  EXPECT_TRUE(RequireRolesCall("/grpc.health.v1.Health/Check", &a, std::vector<std::string>{"x"}).ok());
  EXPECT_FALSE(RequireRolesCall("/tarnix.v1.ApprovalService/Decide", &a, std::vector<std::string>{"x"}).ok());
}

}  // namespace
}  // namespace orvel::auth
