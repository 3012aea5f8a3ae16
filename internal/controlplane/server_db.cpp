/*
 * ServerQuery collects WHERE conditions and bound values, handing out "$n" placeholders numbered
 * by the order of the Bind calls. Each placeholder must therefore appear in the SQL with the value
 * that was bound for it. ServerRow reads one result row column by column. Any NULL, out-of-range
 * index or unparsable value clears ok_ and yields a zero value instead, so a caller reads every
 * column and then checks ok() once.
 */
#include "internal/controlplane/server_db.h"

#include <algorithm>
#include <cmath>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/storage/postgres/time.h"

namespace orvel::controlplane {

std::string ServerQuery::Bind(postgres::Value value) {
  params_.push_back(std::move(value));
  // The number is the value's 1-based position in params_: the first Bind gives "$1", the third
  // "$3".
  return "$" + std::to_string(params_.size());
}

std::string ServerQuery::Bind(base::Time t) { return Bind(postgres::TimeParam(t)); }

std::string ServerQuery::Clause() const {
  std::string out;
  for (const std::string& c : conditions_) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

std::string ServerQuery::Page(Pagination page) {
  const std::string limit = Bind(page.limit);  // bound in this order
  // The limit is bound in its own statement because C++ leaves the order of the operands of +
  // unspecified. With two conditions already bound, the limit becomes $3 and the offset $4. An
  // offset of -5 is bound as 0.
  return " LIMIT " + limit + " OFFSET " + Bind(std::max<int64_t>(page.offset, 0));
}

base::Result<postgres::QueryResult> ServerQuery::Run(postgres::DB& db, std::string_view sql) const {
  return db.Pool().Query(ServerDBContext(), sql, params_);
}

const std::string* ServerRow::Get(size_t i) {
  // An index past the row's end and a NULL column both make the row unreadable.
  if (i >= row_.size() || !row_[i]) {
    ok_ = false;
    return nullptr;
  }
  return &*row_[i];
}

std::string ServerRow::Text(size_t i) {
  const std::string* v = Get(i);
  return v ? *v : std::string();
}

int64_t ServerRow::Int(size_t i) {
  const std::string* v = Get(i);
  if (!v) return 0;
  auto n = base::ParseInt(*v);
  if (!n.ok()) ok_ = false;
  return n.value_or(0);
}

double ServerRow::Float(size_t i) {
  const std::string* v = Get(i);
  if (!v) return 0;
  auto n = base::ParseFloat(*v);
  if (!n.ok() || !std::isfinite(*n)) {  // JSON has no NaN or infinity
    ok_ = false;
    return 0;
  }
  return *n;
}

base::Time ServerRow::Time(size_t i) {
  const std::string* v = Get(i);
  if (!v) return {};
  auto t = postgres::ParseTime(*v);
  if (!t.ok()) ok_ = false;
  return t.value_or(base::Time());
}

std::optional<base::Time> ServerRow::OptionalTime(size_t i) {
  // Only an in-range NULL gives nullopt. An out-of-range index falls through to Time, which marks
  // the row unreadable.
  if (i < row_.size() && !row_[i]) return std::nullopt;
  return Time(i);
}

std::string ServerRow::Json(size_t i) {
  const std::string* v = Get(i);
  if (!v) return {};
  auto json = base::CompactJson(*v);
  if (!json.ok()) ok_ = false;
  return json.value_or(std::string());
}

}  // namespace orvel::controlplane
