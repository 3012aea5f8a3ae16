// The control plane's tests with a server database: a PostgreSQL database
// of the test's own with the schema applied (one server per test program,
// internal/storage/postgres/test_util.h), the PostgreSQL event recorder over
// it, and helpers to seed and read it. The rigs built on it:
// pg_rest_test_util.h (REST, over RestTest) and pg_grpc_test_util.h (gRPC,
// over GRPCTest); both hand the database to `New`, so every handler takes
// its server-database path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/events/pg_recorder.h"
#include "internal/storage/postgres/db.h"
#include "internal/storage/postgres/test_util.h"

namespace orvel::controlplane::testing {

class ServerDatabase {
 public:
  ServerDatabase() {
    auto db = postgres::testing::NewSchemaDB();
    EXPECT_TRUE(db.ok()) << db.error().message();
    if (db.ok()) db_ = *db;
  }

  const std::shared_ptr<postgres::DB>& db() const { return db_; }

  // One statement with its values bound; the rows it gave (fails the test
  // on error).
  postgres::QueryResult Query(std::string_view sql, const std::vector<postgres::Value>& params = {}) const {
    if (!db_) {
      ADD_FAILURE() << "no server database";
      return {};
    }
    auto res = postgres::testing::Query(*db_, sql, params);
    EXPECT_TRUE(res.ok()) << sql << ": " << res.error().message();
    return res.ok() ? std::move(*res) : postgres::QueryResult{};
  }
  void Exec(std::string_view sql, const std::vector<postgres::Value>& params = {}) const { (void)Query(sql, params); }
  // The first column of every row (NULL as "<null>").
  std::vector<std::string> Column(std::string_view sql, const std::vector<postgres::Value>& params = {}) const {
    std::vector<std::string> out;
    for (const auto& row : Query(sql, params).rows) out.push_back(row.at(0).value_or("<null>"));
    return out;
  }
  // The first column of the first row ("" without one).
  std::string Text(std::string_view sql, const std::vector<postgres::Value>& params = {}) const {
    auto col = Column(sql, params);
    return col.empty() ? "" : col.front();
  }

  void SeedTenant(std::string_view id, std::string_view name) const {
    Exec("INSERT INTO tenants (id, name, slug) VALUES ($1, $2, $3)",
         {std::string(id), std::string(name), std::string(name)});
  }
  void SeedAgent(std::string_view id, std::string_view tenant, std::string_view name = "agent",
                 std::string_view kind = "agent") const {
    Exec("INSERT INTO agents (id, tenant_id, name, kind) VALUES ($1, $2, $3, $4)",
         {std::string(id), std::string(tenant), std::string(name), std::string(kind)});
  }

 private:
  std::shared_ptr<postgres::DB> db_;
};

}  // namespace orvel::controlplane::testing
