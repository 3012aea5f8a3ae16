/*
 * Runs the baseline insert straight on the SQLite C API. The constructor opens a connection of its
 * own and prepares kInsertCall once. Each Insert binds the id and the stored values, steps once
 * and resets for the next row. Any failure prints the step and SQLite's message and aborts.
 */
#include "internal/storage/sqlite/bench_util.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/time.h"
#include "internal/storage/sqlite/conn.h"

namespace orvel::sqlite::testing {
namespace {

[[noreturn]] void Fail(const char* step, const std::string& message) {
  std::fprintf(stderr, "plain insert: %s: %s\n", step, message.c_str());
  std::abort();
}

void BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_STATIC makes SQLite read the caller's bytes without copying, so the texts must live
  // until the step ends.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// An empty optional binds NULL, which keeps nullable columns apart from empty text.
void BindText(sqlite3_stmt* stmt, int index, std::optional<std::string_view> text) {
  if (text) {
    BindText(stmt, index, *text);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

}  // namespace

PlainCallInsert::PlainCallInsert(const std::string& path, const CallValues& values) : values_(values) {
  auto conn = internal::Conn::Open(path, base::RealClock().Now());
  if (!conn.ok()) Fail("open", conn.error().message());
  conn_ = std::move(*conn);
  // A length of -1 reads to the NUL.
  if (sqlite3_prepare_v3(conn_->db(), kInsertCall, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
    Fail("prepare", sqlite3_errmsg(conn_->db()));
  }
}

// Runs before conn_ is destroyed, so the statement is finalized while its connection is still
// open.
PlainCallInsert::~PlainCallInsert() { sqlite3_finalize(stmt_); }

void PlainCallInsert::Insert(std::string_view id) {
  BindText(stmt_, 1, id);
  BindText(stmt_, 2, values_.session_id);
  BindText(stmt_, 3, values_.tenant_id);
  BindText(stmt_, 4, values_.server_id);
  BindText(stmt_, 5, values_.method);
  BindText(stmt_, 6, values_.tool_name);
  BindText(stmt_, 7, values_.request_payload);
  BindText(stmt_, 8, values_.response_payload);
  BindText(stmt_, 9, values_.verdict);
  sqlite3_bind_int64(stmt_, 10, values_.duration_ms);
  BindText(stmt_, 11, values_.called_at);
  // No transaction is open, so this single step commits the row.
  if (sqlite3_step(stmt_) != SQLITE_DONE) Fail("step", sqlite3_errmsg(conn_->db()));
  sqlite3_reset(stmt_);
}

std::string CallID(int n) {
  char buf[40];
  // For n = 5 this gives "00000000-0000-4000-8000-000000000005". The 36 characters and the NUL fit
  // in buf.
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

}  // namespace orvel::sqlite::testing
