// The server database's schema: numbered files (schema/NNNN_name.sql)
// compiled into the program and applied in order, each once. A file is run
// whole in one transaction together with its row in the version table
// (orvel_schema_version), under a lock that keeps two programs from
// applying the same file at once; a failing file is undone whole and the
// run stops there.
//
//   auto db = postgres::NewDB(ctx, {.url = url});
//   if (auto st = postgres::ApplySchema(ctx, (*db)->Pool()); !st.ok()) ...
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/storage/postgres/pool.h"

namespace orvel::postgres {

// One schema file: its name ("0001_init.sql") and its text.
struct SchemaFile {
  std::string_view name;
  std::string_view text;
};

// The files compiled into the program, in version order.
std::span<const SchemaFile> EmbeddedSchema();

// Applies every compiled-in file not applied yet. Errors:
//   "postgres schema: file %q: name is not <version>_<name>.sql"
//   "postgres schema: %s: %w"   (the file that failed, the cause)
base::Status ApplySchema(const base::Context& ctx, ConnPool& pool);

// ApplySchema over the given files instead of the compiled-in ones.
base::Status ApplySchemaFiles(const base::Context& ctx, ConnPool& pool, std::span<const SchemaFile> files);

// The versions applied so far, lowest first (none before the first run).
base::Result<std::vector<int64_t>> AppliedSchemaVersions(const base::Context& ctx, ConnPool& pool);

}  // namespace orvel::postgres
