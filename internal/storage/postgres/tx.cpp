#include "internal/storage/postgres/tx.h"

#include <chrono>

namespace orvel::postgres {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

Result<std::unique_ptr<Tx>> Tx::Begin(const Context& ctx, ConnPool& pool) {
  auto lease = pool.Acquire(ctx);
  if (!lease.ok()) return lease.error();
  auto begun = (*lease)->Exec(ctx, "BEGIN");
  if (!begun.ok()) return begun.error();
  return std::unique_ptr<Tx>(new Tx(std::move(*lease)));
}

Tx::~Tx() {
  // The caller's context may have ended already: the rollback gets its own.
  if (!done_) (void)Rollback(Context::WithTimeout(Context(), std::chrono::seconds(5)));
}

Result<QueryResult> Tx::Exec(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  if (done_) return Error::New("postgres: transaction has already ended");
  return lease_->Exec(ctx, sql, params);
}

Status Tx::Commit(const Context& ctx) {
  if (done_) return Error::New("postgres: transaction has already ended");
  // The server would answer COMMIT of a failed transaction by rolling it
  // back, without an error.
  if (lease_->transaction_failed()) {
    (void)Rollback(ctx);
    return Error::New("postgres: commit: the transaction has failed and was rolled back");
  }
  done_ = true;
  auto r = lease_->Exec(ctx, "COMMIT");
  if (!r.ok()) return r.error();
  return {};
}

Status Tx::Rollback(const Context& ctx) {
  if (done_) return {};
  done_ = true;
  auto r = lease_->Exec(ctx, "ROLLBACK");
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace orvel::postgres
