// GRPCTest with a server database (pg_test_util.h): the same tenants,
// agent, session and server in PostgreSQL, and the recorder writing there.
#pragma once

#include "internal/controlplane/grpc_test_util.h"
#include "internal/controlplane/pg_test_util.h"

namespace orvel::controlplane::testing {

class PGGRPCTest : public GRPCTest {
 protected:
  PGGRPCTest() {
    pg_ = pg_db_.db();
    if (!pg_) return;
    pg_db_.SeedTenant(kTenant, "default");
    pg_db_.SeedTenant(kOtherTenant, "other");
    pg_db_.SeedAgent(kAgent, kTenant, "agent", "desktop");
    pg_db_.Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ($1, $2, $3, 'ext-1')",
                {kSession, kTenant, kAgent});
    pg_db_.Exec("INSERT INTO mcp_servers (id, tenant_id, name) VALUES ($1, $2, 'seeded')", {kServer, kTenant});
    recorder_ = events::NewPGRecorder(pg_->Pool(), clock_);
  }

  ServerDatabase pg_db_;
};

}  // namespace orvel::controlplane::testing
