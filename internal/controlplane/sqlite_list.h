// The one query form of the SQLite lists: newest first, filtered by the
// columns whose values are given, paginated.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/controlplane/helpers.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::controlplane {

// A filter: the column equals the value; left out when the value is empty.
using ColumnFilter = std::pair<std::string_view, std::string_view>;

// `select` ("SELECT ... FROM table"), then "WHERE c1 = ? AND ..." for the
// filters with a value (bound, never spliced), "ORDER BY julianday(<time>)
// DESC, rowid DESC" (instants to the millisecond, whatever form a row holds,
// rows of one millisecond last written first; rows without a time last),
// and the page's LIMIT and OFFSET. The tables index julianday(<time>) where
// a list can grow long, so a page reads only its own rows.
base::Result<sqlite::Rows> QueryNewestFirst(sqlite::Handle& db, std::string_view select, std::string_view time_column,
                                            std::initializer_list<ColumnFilter> filters, Pagination page);

}  // namespace orvel::controlplane
