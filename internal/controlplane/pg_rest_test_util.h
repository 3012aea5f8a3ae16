// RestTest with a server database (pg_test_util.h): the same two tenants,
// each with one agent (PGAgentOf), in PostgreSQL; the recorder writes its
// audit rows there.
//
//   TEST_F(PGRestTest, Something) {
//     Start();
//     auto res = Call("POST", "/api/v1/agents/" + PGAgentOf(kTenant) + "/block", "{}");
//     EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM audit_events"), "1");
//   }
#pragma once

#include "internal/controlplane/handlers_test_util.h"
#include "internal/controlplane/pg_test_util.h"

namespace orvel::controlplane::testing {

class PGRestTest : public RestTest {
 protected:
  PGRestTest() {
    pg_ = pg_db_.db();
    if (!pg_) return;
    pg_db_.SeedTenant(kTenant, "default");
    pg_db_.SeedTenant(kDemoTenant, "demo");
    for (const char* tenant : {kTenant, kDemoTenant}) pg_db_.SeedAgent(PGAgentOf(tenant), tenant);
    recorder_ = events::NewPGRecorder(pg_->Pool(), clock_);
  }

  // The seeded agent of a tenant: its first eight hexadecimal digits, then
  // those of "a9e0...".
  static std::string PGAgentOf(std::string_view tenant) {
    return std::string(tenant.substr(0, 8)) + "-a9e0-4000-8000-000000000001";
  }

  ServerDatabase pg_db_;
};

}  // namespace orvel::controlplane::testing
