/*
 * Builds the newest-first, paginated query the header describes from the caller's SELECT and runs
 * it on the handle under a fresh default context, not one from the caller.
 */
#include "internal/controlplane/sqlite_list.h"

#include <string>
#include <vector>

namespace orvel::controlplane {

base::Result<sqlite::Rows> QueryNewestFirst(sqlite::Handle& db, std::string_view select, std::string_view time_column,
                                            std::initializer_list<ColumnFilter> filters, Pagination page) {
  std::string sql(select);
  std::vector<sqlite::Arg> args;
  // Starts as WHERE and becomes AND after the first filter that is kept, so skipped empty values
  // never leave a stray keyword or a leading AND.
  const char* joiner = " WHERE ";
  for (const auto& [column, value] : filters) {
    if (value.empty()) continue;
    sql.append(joiner).append(column).append(" = ?");
    args.emplace_back(value);
    joiner = " AND ";
  }
  sql.append(" ORDER BY julianday(").append(time_column).append(") DESC, rowid DESC LIMIT ");
  sql.append(std::to_string(page.limit)).append(" OFFSET ").append(std::to_string(page.offset));
  return db.QueryArgs(base::Context(), sql, args);
}

}  // namespace orvel::controlplane
