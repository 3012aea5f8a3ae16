// One PostgreSQL connection over libpq, with every wait bounded by a context.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvel::postgres {

// A bound parameter or a column value in text form; empty is SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  int64_t rows_affected = 0;
};

// `text` without its trailing line feeds and blanks (libpq ends its
// messages with one), each double-quoted part that is one of `secrets`
// replaced by "xxxxx" (libpq quotes what it echoes).
std::string HideSecrets(std::string text, const std::vector<std::string>& secrets);

// Connection parameters as libpq keywords and values.
using ConnParams = std::vector<std::pair<std::string, std::string>>;

class Conn {
 public:
  // Connects; libpq's error text has the passwords in `secrets` hidden.
  static base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const ConnParams& params,
                                                     const std::vector<std::string>& secrets);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with its parameters bound (never spliced into the
  // text). A context that ends first cancels the statement on the server
  // and leaves the connection broken.
  base::Result<QueryResult> Exec(const base::Context& ctx, std::string_view sql, std::span<const Value> params = {});
  // Runs a script of several statements without parameters (the schema's
  // files; never text that holds a value from outside). The result is the
  // last statement's; the first failure is the error.
  base::Result<QueryResult> ExecScript(const base::Context& ctx, std::string_view sql);

  bool broken() const;
  // Whether a transaction is open (or failed and not yet rolled back).
  bool in_transaction() const;
  // Whether the open transaction has failed: the server refuses every
  // statement but the rollback, and answers COMMIT by rolling back.
  bool transaction_failed() const;
  void* native() const { return conn_; }  // PGconn*

 private:
  Conn(void* conn, std::vector<std::string> secrets) : conn_(conn), secrets_(std::move(secrets)) {}
  base::Error LibpqError(std::string_view fallback) const;
  // Waits for the results of the statement just sent.
  base::Result<QueryResult> Finish(const base::Context& ctx);
  // Waits until the socket is readable (or writable); false when the
  // context ended first.
  bool WaitSocket(const base::Context& ctx, bool write) const;

  void* conn_;
  std::vector<std::string> secrets_;
  bool broken_ = false;
};

}  // namespace orvel::postgres
