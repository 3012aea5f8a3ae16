// The handle's cost per statement: an INSERT of a calls row through
// Handle::Exec beside the same INSERT as a plain prepared statement of the
// SQLite C API, one row per transaction, on the same file and settings.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/storage/sqlite/bench_util.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::sqlite {
namespace {

// One context for every call, so the handle's own cost is measured the same way in each insert.
const base::Context kCtx;

// Fixed ids of the tenant and session seeded below; every inserted call row refers to them, so
// with foreign keys on each insert finds its parent rows.
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kSession = "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30";
// Payloads sized like a real tool call, so binding the text costs what it costs in use.
constexpr const char* kRequest =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/etc/hosts"}}})";
constexpr const char* kResponse =
    R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"127.0.0.1 localhost"}]}})";
constexpr const char* kVerdict = R"({"decision":"allow","severity":"info","confidence":0.9})";
constexpr const char* kCalledAt = "2026-06-02T09:16:21.123456789Z";

// A migrated database in a temporary folder, seeded with the rows a call row refers to, plus a
// plain C API insert built on the same file with the same values, so both sides write the same
// row.
struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<DB> db;
  std::unique_ptr<testing::PlainCallInsert> plain;

  Fixture() {
    auto opened = testing::OpenMigrated(dir);
    // A failed setup aborts: timing inserts into a database that is not set up would measure
    // nothing.
    if (!opened.ok()) std::abort();
    db = std::move(*opened);
    // ExecScript, because the seed is three statements without parameters, which Exec refuses.
    auto seeded = db->Pool().ExecScript(
        kCtx, std::string("INSERT INTO tenants (id, name, slug) VALUES ('") + kTenant + "', 'Default', 'default');" +
                  "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', '" + kTenant + "', 'a', 'desktop');" +
                  "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('" + kSession + "', '" +
                  kTenant + "', 'a1', 'ext');");
    if (!seeded.ok()) std::abort();
    // An empty server_id binds NULL on the plain side, as nullptr does in ViaHandle.
    const testing::CallValues values{.session_id = kSession,
                                     .tenant_id = kTenant,
                                     .server_id = std::nullopt,
                                     .method = "tools/call",
                                     .tool_name = "read_file",
                                     .request_payload = kRequest,
                                     .response_payload = kResponse,
                                     .verdict = kVerdict,
                                     .duration_ms = 12,
                                     .called_at = kCalledAt};
    plain = std::make_unique<testing::PlainCallInsert>(testing::DBFile(dir), values);
  }

  // One call row per call, with the values of the plain insert in the same order; outside a
  // transaction each Exec commits on its own, so it is one row per transaction as on the plain
  // side.
  void ViaHandle(const std::string& id) {
    auto r = db->Pool().Exec(kCtx, testing::kInsertCall, id, kSession, kTenant, nullptr, "tools/call", "read_file",
                             kRequest, kResponse, kVerdict, int64_t{12}, kCalledAt);
    if (!r.ok()) std::abort();
  }
};

// Each run gets a fresh database, so rows from one run do not grow the table for the next.
void BM_InsertCallHandleVsC(benchmark::State& state) {
  Fixture f;
  testing::CompareWithPlainInsert(state, *f.plain, "handle_rows_per_s",
                                  [&](const std::string& id) { f.ViaHandle(id); });
}
// At least 2 seconds of timed inserts per run, reported in milliseconds.
BENCHMARK(BM_InsertCallHandleVsC)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace orvel::sqlite

BENCHMARK_MAIN();
