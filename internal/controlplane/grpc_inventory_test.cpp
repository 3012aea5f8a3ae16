// InventoryService and PolicyService with a server database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/controlplane/pg_grpc_test_util.h"

namespace orvel::controlplane::testing {
namespace {

using ::testing::HasSubstr;

// Runs the services against a real server database; each test calls Start, sometimes after seeding
// rows.
class InventoryPGTest : public PGGRPCTest {
 protected:
  // Submits a snapshot for kTenant and kServer; a captured_at of 0 makes the server clock's time
  // the one stored.
  tarnix::v1::ToolSnapshotAck Snapshot(const std::string& tools_json, int64_t captured_at = 0) {
    tarnix::v1::ToolSnapshotRequest req;
    req.set_tenant_id(kTenant);
    req.set_server_id(kServer);
    req.set_tools_json(tools_json);
    req.set_captured_at(captured_at);
    tarnix::v1::ToolSnapshotAck ack;
    auto ctx = Call();
    grpc::Status st = inventory_->SubmitToolSnapshot(ctx.get(), req, &ack);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return ack;
  }
  // Fetches kTenant's policy snapshot through GetPolicy and expects success.
  tarnix::v1::PolicySnapshot Policy() {
    tarnix::v1::GetPolicyRequest req;
    req.set_tenant_id(kTenant);
    tarnix::v1::GetPolicyResponse res;
    auto ctx = Call();
    grpc::Status st = policy_->GetPolicy(ctx.get(), req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res.snapshot();
  }
  // A policy stream of this tenant, open until `timeout`.
  struct PolicyStream {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReader<tarnix::v1::PolicyUpdate>> reader;
    tarnix::v1::PolicyUpdate update;  // the last read
    // Returns false once the stream has ended or been cancelled.
    bool Read() { return reader->Read(&update); }
  };
  PolicyStream OpenPolicyStream(base::Duration timeout) {
    tarnix::v1::StreamPolicyUpdatesRequest req;
    req.set_tenant_id(kTenant);
    // The stream's context carries the deadline, so a test that forgets to cancel still ends.
    PolicyStream s{.ctx = Call(timeout)};
    s.reader = policy_->StreamPolicyUpdates(s.ctx.get(), req);
    return s;
  }
};

TEST_F(InventoryPGTest, ReportedServersAreUpsertedByNameAndAudited) {
  Start();
  tarnix::v1::InventoryReport report;
  report.set_tenant_id(kTenant);
  report.set_agent_id(kAgent);
  auto* fs = report.add_servers();
  fs->set_name("filesystem");
  fs->add_command("npx");
  fs->add_command("server-fs");
  (*fs->mutable_metadata())["source"] = "claude";
  (*fs->mutable_metadata())["agent_id"] = "from-map";
  // A whitespace name is skipped, which is why the ack holds two ids.
  report.add_servers()->set_name("   ");  // skipped
  auto* web = report.add_servers();
  web->set_name("web");
  web->set_transport("http");
  web->set_url("https://mcp.orvel.example");
  tarnix::v1::InventoryAck ack;
  {
    auto ctx = Call();
    ASSERT_TRUE(inventory_->ReportInventory(ctx.get(), report, &ack).ok());
  }
  ASSERT_EQ(ack.server_ids().size(), 2u);
  const std::string fs_id = ack.server_ids().at("filesystem");
  // No url gives NULL, no transport gives "stdio", and the metadata text is as Postgres prints
  // jsonb.
  EXPECT_EQ(pg_db_.Query("SELECT url, transport, status, metadata::text FROM mcp_servers WHERE id = $1", {fs_id})
                .rows.at(0),
            (postgres::Row{std::nullopt, "stdio", "active",
                           R"({"source": "claude", "command": ["npx", "server-fs"], "agent_id": "from-map"})"}));
  // The audit rows are ordered by name, so filesystem comes before web.
  EXPECT_EQ(pg_db_.Column("SELECT resource_id::text || ' ' || (payload->>'transport') || ' ' || actor_kind FROM "
                          "audit_events WHERE action = 'inventory.reported' ORDER BY payload->>'name'"),
            (std::vector<std::string>{fs_id + " stdio agent", ack.server_ids().at("web") + " http agent"}));

  // Reported again: the same row, its address and time updated.
  clock_.Advance(std::chrono::minutes(1));
  // Only the url changes; the upsert must keep the id and refresh last_seen_at from the advanced
  // clock.
  fs->set_url("http://127.0.0.1:9");
  tarnix::v1::InventoryAck again;
  {
    auto ctx = Call();
    ASSERT_TRUE(inventory_->ReportInventory(ctx.get(), report, &again).ok());
  }
  EXPECT_EQ(again.server_ids().at("filesystem"), fs_id);
  EXPECT_EQ(pg_db_.Text("SELECT url || ' ' || last_seen_at FROM mcp_servers WHERE id = $1", {fs_id}),
            "http://127.0.0.1:9 2026-01-02 03:05:05+00");

  // A tenant the database does not know: the first upsert fails, nothing after it runs.
  report.set_tenant_id("0e000000-0000-4000-8000-00000000dead");
  auto ctx = Call();
  // The unknown tenant makes the first server's upsert fail in the database, so the error names
  // "filesystem" and no later server runs.
  grpc::Status st = inventory_->ReportInventory(ctx.get(), report, &again);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), HasSubstr("upsert server \"filesystem\": ERROR: insert or update on table"));
}

TEST_F(InventoryPGTest, SnapshotsReportChangesAndKeepTheTools) {
  Start();
  const std::string v1 =
      R"([{"name":"read_file","description":"Reads","input_schema":{"type":"object"},"is_read_only":true}])";
  // An explicit captured_at in milliseconds is stored with its millisecond part.
  auto first = Snapshot(v1, 1767322000123);
  EXPECT_EQ(first.change_summary(), "first snapshot");
  EXPECT_FALSE(first.has_changes());
  // The same bytes give the same checksum, so nothing is reported as changed.
  auto same = Snapshot(v1);
  EXPECT_EQ(same.change_summary(), "no capability changes");
  EXPECT_FALSE(same.has_changes());
  // v2 alters read_file and adds write_file, so the checksum differs.
  const std::string v2 = R"([{"name":"read_file","description":"Reads files","is_destructive":true},)"
                         R"({"name":"write_file"}])";
  clock_.Advance(std::chrono::seconds(1));
  auto changed = Snapshot(v2);
  EXPECT_EQ(changed.change_summary(), "tool inventory changed");
  EXPECT_TRUE(changed.has_changes());
  // read_file loses its input_schema because v2 omits it; write_file has an empty description and
  // is not destructive.
  EXPECT_EQ(pg_db_.Column("SELECT name || ' ' || description || ' ' || is_destructive || ' ' || "
                          "COALESCE(input_schema::text, '-') FROM tools ORDER BY name"),
            (std::vector<std::string>{"read_file Reads files true -", "write_file  false -"}));
  // The checksum is the SHA-256 of the list as sent.
  EXPECT_EQ(pg_db_.Text("SELECT checksum FROM tool_snapshots WHERE id = $1", {first.snapshot_id()}),
            pg_db_.Text("SELECT encode(sha256(convert_to($1, 'UTF8')), 'hex')", {v1}));
  // The stored time keeps the milliseconds of the captured_at sent.
  EXPECT_EQ(pg_db_.Text("SELECT captured_at FROM tool_snapshots WHERE id = $1", {first.snapshot_id()}),
            "2026-01-02 02:46:40.123+00");

  // The latest snapshot answers; without one, "[]".
  tarnix::v1::GetServerToolsRequest req;
  // No tenant is set, so the tenant filter is dropped.
  req.set_server_id(kServer);
  tarnix::v1::GetServerToolsResponse res;
  {
    auto ctx = Call();
    ASSERT_TRUE(inventory_->GetServerTools(ctx.get(), req, &res).ok());
  }
  EXPECT_EQ(res.snapshot_id(), changed.snapshot_id());
  // The changed snapshot had no captured_at and the clock has not moved since, so its time is the
  // clock's now.
  EXPECT_EQ(res.snapshot_at(), clock_.Now().UnixMillis());
  EXPECT_THAT(res.tools_json(), HasSubstr("write_file"));
  // Another tenant has no snapshot for this server, so the empty answer comes back.
  req.set_tenant_id(kOtherTenant);
  {
    auto ctx = Call();
    ASSERT_TRUE(inventory_->GetServerTools(ctx.get(), req, &res).ok());
  }
  EXPECT_EQ(res.tools_json(), "[]");
  EXPECT_EQ(res.snapshot_id(), "");
  EXPECT_EQ(res.snapshot_at(), 0);

  // An empty list is stored as "[]" with the checksum of no bytes; text that
  // is not a tool list is kept as the snapshot only.
  auto empty = Snapshot("");
  EXPECT_EQ(pg_db_.Text("SELECT payload::text || ' ' || checksum FROM tool_snapshots WHERE id = $1",
                        {empty.snapshot_id()}),
            "[] e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An object is not a tool list: the snapshot is stored and the tools table keeps its two rows.
  Snapshot(R"({"tools":[]})");
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM tools"), "2");
}

TEST_F(InventoryPGTest, ThePolicySnapshotChangesWithTheTenantsRulesAndPolicies) {
  // Seeded before Start: one dry-run policy with a fractional updated_at.
  pg_db_.Exec("INSERT INTO policies (tenant_id, name, description, is_dry_run, priority, updated_at) VALUES "
              "($1, 'baseline', NULL, true, 10, '2026-01-01T00:00:00.5Z')",
              {kTenant});
  pg_db_.Exec("INSERT INTO rules (tenant_id, name, priority, action) VALUES ($1, 'theirs', 5, '{\"decision\":\"deny\"}')",
              {kOtherTenant});
  Start();
  auto snap = Policy();
  EXPECT_EQ(snap.tenant_id(), kTenant);
  // The version is that policy's updated_at in Unix milliseconds.
  EXPECT_EQ(snap.version(), 1767225600500);
  base::Json policies = base::ParseJson(snap.policies_json()).value_or(nullptr);
  ASSERT_EQ(policies.size(), 1u) << snap.policies_json();
  EXPECT_EQ(policies[0]["mode"], "monitor_only");
  // The NULL description comes back as an empty string.
  EXPECT_EQ(policies[0]["description"], "");
  EXPECT_EQ(policies[0]["updated_at"], "2026-01-01T00:00:00.5Z");
  EXPECT_EQ(snap.rules_json(), "[]");  // the other tenant's rule does not apply
  // The version comes from updated_at rather than the clock, so two calls serialize the same.
  EXPECT_EQ(Policy().SerializeAsString(), snap.SerializeAsString());  // stable across calls

  // A rule of this tenant must change the rules text.
  pg_db_.Exec("INSERT INTO rules (tenant_id, name, priority, action) VALUES ($1, 'mine', 5, '{\"decision\":\"deny\"}')",
              {kTenant});
  auto edited = Policy();
  EXPECT_NE(edited.rules_json(), snap.rules_json());
  EXPECT_THAT(edited.rules_json(), HasSubstr("\"mine\""));
}

TEST_F(InventoryPGTest, AStreamSendsTheSnapshotThenEachChange) {
  // A short reload interval lets several ticks pass while the test waits.
  Start({.rules_reload_interval = std::chrono::milliseconds(20)});
  auto stream = OpenPolicyStream(30s);
  ASSERT_TRUE(stream.Read());
  EXPECT_EQ(stream.update.sequence(), 1);
  EXPECT_EQ(stream.update.full_snapshot().rules_json(), "[]");
  // Several ticks without a change send nothing; a rule for every tenant
  // (scoped to this one) is the next update.
  pg_db_.Exec("INSERT INTO rules (tenant_id, name, scope) VALUES ($1, 'all', $2::jsonb)",
              {kOtherTenant, std::string(R"({"tenant_ids":[")") + kTenant + "\"]}"});
  ASSERT_TRUE(stream.Read());
  // Sequence 2 shows that the ticks without a change sent nothing.
  EXPECT_EQ(stream.update.sequence(), 2);
  EXPECT_EQ(stream.update.tenant_id(), kTenant);
  EXPECT_THAT(stream.update.full_snapshot().rules_json(), HasSubstr("\"all\""));
  // Only full snapshots are sent.
  EXPECT_FALSE(stream.update.has_incremental_change());
  // Cancelling from the client ends the loop with CANCELLED.
  stream.ctx->TryCancel();
  EXPECT_FALSE(stream.Read());
  EXPECT_EQ(stream.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// A stream still open when serving ends does not wait for its next tick,
// nor hold the stop up to the grace period.
TEST_F(InventoryPGTest, AStopEndsAnOpenStreamAtOnce) {
  // A long grace period makes a stop that waited for the stream plainly slower than the 20-second
  // bound below.
  Start({.stop_grace = 60s});
  auto stream = OpenPolicyStream(120s);
  ASSERT_TRUE(stream.Read());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "waited for the grace period";
  EXPECT_FALSE(stream.Read());
  const grpc::Status st = stream.reader->Finish();
  // The stream ends with the ServerStopping status rather than waiting for its deadline.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "server stopping");
}

TEST_F(InventoryPGTest, AFailingPolicyReadEndsTheCall) {
  Start();
  // Renaming the table makes the policy query fail, which must end the call with INTERNAL.
  pg_db_.Exec("ALTER TABLE policies RENAME TO policies_gone");
  tarnix::v1::GetPolicyRequest req;
  req.set_tenant_id(kTenant);
  tarnix::v1::GetPolicyResponse res;
  auto ctx = Call();
  grpc::Status st = policy_->GetPolicy(ctx.get(), req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), HasSubstr("query policies: ERROR: relation \"policies\" does not exist"));
}

}  // namespace
}  // namespace orvel::controlplane::testing
