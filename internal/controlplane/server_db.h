// What the handlers share to read the server database: one bounded
// statement, a WHERE clause whose values are all bound, and the columns of
// a row read by kind.
//
//   ServerQuery q;
//   if (!tenant.empty()) q.Where("tenant_id = " + q.Bind(tenant));
//   auto rows = q.Run(*db_, "SELECT id::text, created_at FROM detections" + q.Clause() +
//                               " ORDER BY created_at DESC" + q.Page(page));
//   for (const auto& r : rows->rows) {
//     ServerRow row(r);
//     std::string id = row.Text(0);
//     base::Time at = row.Time(1);
//     if (!row.ok()) continue;  // a NULL or a value of another kind: skipped
//   }
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/controlplane/helpers.h"
#include "internal/storage/postgres/db.h"

namespace orvel::controlplane {

// How long one statement of a handler may take, and a context bounded so.
inline constexpr base::Duration kServerDBTimeout = std::chrono::seconds(10);
inline base::Context ServerDBContext() { return base::Context::WithTimeout(base::Context(), kServerDBTimeout); }

class ServerQuery {
 public:
  // The placeholder ("$n") of a new bound value.
  std::string Bind(postgres::Value value);
  std::string Bind(base::Time t);
  std::string Bind(int64_t n) { return Bind(std::to_string(n)); }
  // A condition the rows must meet, joined to the others with AND.
  void Where(std::string condition) { conditions_.push_back(std::move(condition)); }
  // " WHERE a AND b", or nothing without conditions.
  std::string Clause() const;
  // " LIMIT $n OFFSET $m"; a negative offset reads from the first row.
  std::string Page(Pagination page);
  // Runs `sql` with the bound values, bounded by kServerDBTimeout. `sql`
  // may hold fixed text between the placeholders Bind gave.
  base::Result<postgres::QueryResult> Run(postgres::DB& db, std::string_view sql) const;

 private:
  std::vector<std::string> conditions_;
  std::vector<postgres::Value> params_;
};

// The columns of one row by kind. A NULL, or a value that does not read as
// the kind asked for, marks the row as unreadable.
class ServerRow {
 public:
  explicit ServerRow(const postgres::Row& row) : row_(row) {}
  std::string Text(size_t i);
  int64_t Int(size_t i);
  double Float(size_t i);
  base::Time Time(size_t i);
  // A time column that may be NULL (then none, and the row stays readable).
  std::optional<base::Time> OptionalTime(size_t i);
  // A JSON column, compacted.
  std::string Json(size_t i);
  bool ok() const { return ok_; }

 private:
  const std::string* Get(size_t i);
  const postgres::Row& row_;
  bool ok_ = true;
};

}  // namespace orvel::controlplane
