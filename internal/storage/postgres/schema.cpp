/*
 * Applies numbered SQL files to a PostgreSQL database and reports which versions are recorded.
 * ApplySchemaFiles parses a version from every name, sorts them and refuses duplicates before
 * touching the database. It then applies the files in order on one leased connection through
 * ApplyOne. Each file runs in its own transaction under an advisory transaction lock and records
 * its version in that same transaction, so a concurrent run waits and then skips it.
 */
#include "internal/storage/postgres/schema.h"

#include <algorithm>
#include <string>

#include "internal/base/text.h"

namespace orvel::postgres {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS orvel_schema_version ("
    " version bigint PRIMARY KEY,"
    " name text NOT NULL,"
    " applied_at timestamptz NOT NULL DEFAULT now())";

// The key of the transaction lock that one schema run holds per file.
constexpr std::string_view kLockKey = "7260451181";

// The leading decimal digits of "NNNN_name.sql".
Result<int64_t> VersionOf(std::string_view name) {
  // "0001_init.sql": 4 digits, then '_', then at least one character before ".sql" (size 13 >
  // 4+5), parsing to 1; "0001_.sql" fails that length test and "0_x.sql" parses to 0, which is
  // refused.
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  const bool shaped = digits > 0 && digits < name.size() && name[digits] == '_' && name.ends_with(".sql") &&
                      name.size() > digits + 5;
  auto version = shaped ? base::ParseInt(name.substr(0, digits)) : Result<int64_t>(Error::New("malformed"));
  if (!version.ok() || *version <= 0) {
    return Error::New("postgres schema: file " + base::Quote(name) + ": name is not <version>_<name>.sql");
  }
  return *version;
}

// Applies one file unless its version is recorded; all in one transaction.
Status ApplyOne(const base::Context& ctx, Conn& conn, int64_t version, const SchemaFile& file) {
  const std::vector<Value> v{std::to_string(version)};
  auto run = [&]() -> Status {
    const std::vector<Value> key{std::string(kLockKey)};
    // The lock lasts until COMMIT or ROLLBACK and is taken before the table and version checks
    // that another run could race.
    if (auto r = conn.Exec(ctx, "SELECT pg_advisory_xact_lock($1::bigint)", key); !r.ok()) return r.error();
    // SET LOCAL limits this to the transaction, hiding the notice CREATE TABLE IF NOT EXISTS gives
    // when the table exists.
    if (auto r = conn.Exec(ctx, "SET LOCAL client_min_messages = warning"); !r.ok()) return r.error();
    if (auto r = conn.Exec(ctx, kCreateVersionTable); !r.ok()) return r.error();
    auto applied = conn.Exec(ctx, "SELECT 1 FROM orvel_schema_version WHERE version = $1", v);
    if (!applied.ok()) return applied.error();
    // A version already recorded is left alone, and the transaction is still committed.
    if (applied->rows.empty()) {
      if (auto r = conn.ExecScript(ctx, file.text); !r.ok()) return r.error();
      const std::vector<Value> row{std::to_string(version), std::string(file.name)};
      if (auto r = conn.Exec(ctx, "INSERT INTO orvel_schema_version (version, name) VALUES ($1, $2)", row); !r.ok()) {
        return r.error();
      }
    }
    if (auto r = conn.Exec(ctx, "COMMIT"); !r.ok()) return r.error();
    return {};
  };
  if (auto r = conn.Exec(ctx, "BEGIN"); !r.ok()) return r.error();
  Status st = run();
  // The rollback's own result is ignored so the caller gets the first error; a broken connection
  // gets no further statement.
  if (!st.ok() && !conn.broken()) (void)conn.Exec(ctx, "ROLLBACK");
  return st;
}

}  // namespace

Status ApplySchemaFiles(const base::Context& ctx, ConnPool& pool, std::span<const SchemaFile> files) {
  std::vector<std::pair<int64_t, const SchemaFile*>> ordered;
  for (const SchemaFile& f : files) {
    auto version = VersionOf(f.name);
    if (!version.ok()) return version.error();
    ordered.emplace_back(*version, &f);
  }
  // Sort need not be stable: equal versions are refused just below.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < ordered.size(); ++i) {
    if (ordered[i].first == ordered[i - 1].first) {
      return Error::New("postgres schema: " + std::string(ordered[i].second->name) + ": version " +
                        std::to_string(ordered[i].first) + " is taken");
    }
  }
  // Nothing is leased until every name has passed, so a bad name runs no file.
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return Error::Wrap(lease.error(), "postgres schema");
  for (const auto& [version, file] : ordered) {
    // Stops at the first failing file; the files before it stay committed.
    if (Status st = ApplyOne(ctx, **lease, version, *file); !st.ok()) {
      return Error::Wrap(st.error(), "postgres schema: " + std::string(file->name));
    }
  }
  return {};
}

Status ApplySchema(const base::Context& ctx, ConnPool& pool) { return ApplySchemaFiles(ctx, pool, EmbeddedSchema()); }

Result<std::vector<int64_t>> AppliedSchemaVersions(const base::Context& ctx, ConnPool& pool) {
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return lease.error();
  auto exists = (*lease)->Exec(ctx, "SELECT to_regclass('orvel_schema_version') IS NOT NULL");
  if (!exists.ok()) return exists.error();
  std::vector<int64_t> out;
  // to_regclass yields null for a missing table, so before the first run this returns an empty
  // list; the boolean comes back as the text "t".
  if (exists->rows.empty() || exists->rows[0][0] != "t") return out;
  auto rows = (*lease)->Exec(ctx, "SELECT version FROM orvel_schema_version ORDER BY version");
  if (!rows.ok()) return rows.error();
  for (const Row& r : rows->rows) {
    // A null version becomes "" and fails ParseInt.
    auto v = base::ParseInt(r[0].value_or(""));
    if (!v.ok()) return v.error();
    out.push_back(*v);
  }
  return out;
}

}  // namespace orvel::postgres
