// Test helpers over a real PostgreSQL server: one server per test program,
// started on first use and stopped when the program ends, and a database of
// its own for each caller with the schema applied (copied from a database
// migrated once per program, so a fresh one is cheap).
//
//   auto db = postgres::testing::NewSchemaDB();   // Result<shared_ptr<DB>>
//   ASSERT_TRUE(db.ok()) << db.error().message();
//   postgres::testing::Exec(**db, "INSERT INTO tenants (id, name, slug) VALUES ($1, $2, $3)", {id, "t", "t"});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/storage/postgres/db.h"

namespace orvel::postgres::testing {

// A new database with every schema file applied.
base::Result<std::shared_ptr<DB>> NewSchemaDB();
// A new database without any table.
base::Result<std::shared_ptr<DB>> NewEmptyDB();
// The connection string of the program's server for `database`, with its
// password (for tests of connection handling).
base::Result<std::string> ServerURL(std::string_view database);

// Runs one statement with its values bound; the rows it gave.
base::Result<QueryResult> Query(DB& db, std::string_view sql, const std::vector<Value>& params = {});

}  // namespace orvel::postgres::testing
