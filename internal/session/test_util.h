// Test helpers: a migrated database in a temporary folder with one tenant and
// one agent, and readers of the `sessions` rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::session::testing {

// The context of the calls that nothing cancels.
inline const base::Context kCtx;

inline constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
inline constexpr const char* kAgent = "00000000-0000-0000-0000-000000000002";

// A migrated database file with the tenant and the agent, made once per
// test program (migrating takes far longer than copying).
inline const std::string& TemplateFile() {
  static const sqlite::testing::TempDir dir;
  static const std::string path = [] {
    auto db = sqlite::testing::OpenMigratedDB(dir);
    if (db == nullptr) return std::string();
    auto st = db->Pool().ExecScript(base::Context(),
                                    "INSERT INTO tenants (id, name, slug) VALUES "
                                    "('00000000-0000-0000-0000-000000000001', 'Default', 'default');"
                                    "INSERT INTO agents (id, tenant_id, name, kind) VALUES "
                                    "('00000000-0000-0000-0000-000000000002', "
                                    "'00000000-0000-0000-0000-000000000001', 'agent', 'desktop');"
                                    "PRAGMA wal_checkpoint(TRUNCATE);");
    EXPECT_TRUE(st.ok()) << st.error().message();
    return sqlite::testing::DBFile(dir);
  }();
  return path;
}

// Opens the database in `dir` with `cfg`, first copying the template there
// when the folder has no database yet.
inline std::unique_ptr<sqlite::DB> OpenSeededDB(const sqlite::testing::TempDir& dir,
                                                sqlite::Config cfg = sqlite::DefaultConfig()) {
  const std::string path = sqlite::testing::DBFile(dir);
  if (!std::filesystem::exists(path)) {
    std::error_code ec;
    std::filesystem::copy_file(TemplateFile(), path, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  return sqlite::testing::OpenDB(dir, std::move(cfg));
}

// A `sessions` row by column name; absent values (NULL) are missing from
// the map. Empty when there is no such row.
inline std::map<std::string, std::string> ReadRow(sqlite::Handle& db, const std::string& id) {
  std::map<std::string, std::string> out;
  auto rows = db.Query(base::Context(), "SELECT * FROM sessions WHERE id = ?", id);
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  if (!rows.ok() || !rows->Next()) return out;
  static const char* const kColumns[] = {"id",
                                         "tenant_id",
                                         "agent_id",
                                         "mcp_server_id",
                                         "external_id",
                                         "protocol_version",
                                         "client_name",
                                         "client_version",
                                         "server_name",
                                         "server_version",
                                         "transport",
                                         "state",
                                         "quarantine_reason",
                                         "quarantined_at",
                                         "started_at",
                                         "ended_at",
                                         "metadata"};
  for (int i = 0; i < rows->ColumnCount(); ++i) {
    if (!rows->IsNull(i)) out[kColumns[i]] = rows->Text(i);
  }
  return out;
}

}  // namespace orvel::session::testing
