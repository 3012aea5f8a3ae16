// A transaction on one pooled connection: every statement between Begin and
// Commit runs on that connection, and a transaction left uncommitted is
// rolled back when the object goes.
//
//   auto tx = postgres::Tx::Begin(ctx, db->Pool());
//   if (!tx.ok()) return ...;
//   auto n = (*tx)->Exec(ctx, "UPDATE t SET a = $1 WHERE b = $2", params);
//   if (!n.ok()) return ...;            // rolled back when *tx goes
//   if (auto st = (*tx)->Commit(ctx); !st.ok()) return ...;
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/storage/postgres/pool.h"

namespace orvel::postgres {

class Tx {
 public:
  // Takes a connection and starts the transaction.
  static base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx, ConnPool& pool);
  // Rolls back unless committed. The connection goes back to the pool only
  // when the rollback left it outside a transaction.
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // One statement inside the transaction. After a failed statement the
  // server refuses the others until the rollback.
  base::Result<QueryResult> Exec(const base::Context& ctx, std::string_view sql, std::span<const Value> params = {});
  // Commits; a failure (the server's refusal included) leaves nothing
  // written. Further calls are errors.
  base::Status Commit(const base::Context& ctx);
  // Rolls back now; nothing is left of the transaction.
  base::Status Rollback(const base::Context& ctx);

 private:
  explicit Tx(ConnPool::Lease lease) : lease_(std::move(lease)) {}
  ConnPool::Lease lease_;
  bool done_ = false;
};

}  // namespace orvel::postgres
