#include "internal/storage/postgres/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "internal/base/redact.h"

namespace orvel::postgres {
namespace {

using base::Context;
using base::Error;
using base::Result;

// Cancellation is noticed within this slice of a wait.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

bool WaitFd(const Context& ctx, int fd, bool write) {
  while (!ctx.Done()) {
    auto slice = kWaitSlice;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()) +
                  std::chrono::milliseconds(1);
      slice = std::clamp(left, std::chrono::milliseconds(1), kWaitSlice);
    }
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return true;
  }
  return false;
}

}  // namespace

std::string HideSecrets(std::string text, const std::vector<std::string>& secrets) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return base::HideQuotedSecrets(text, secrets);
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const ConnParams& params,
                                            const std::vector<std::string>& secrets) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (pg == nullptr) return Error::New("out of memory");
  std::unique_ptr<Conn> conn(new Conn(pg, secrets));
  if (PQstatus(pg) == CONNECTION_BAD) return conn->LibpqError("cannot connect");
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return conn->LibpqError("cannot connect");
    if (!WaitFd(ctx, PQsocket(pg), state == PGRES_POLLING_WRITING)) return ctx.Err();
    state = PQconnectPoll(pg);
  }
  PQsetnonblocking(pg, 1);
  return conn;
}

Conn::~Conn() { PQfinish(static_cast<PGconn*>(conn_)); }

bool Conn::broken() const { return broken_ || PQstatus(static_cast<PGconn*>(conn_)) != CONNECTION_OK; }

bool Conn::in_transaction() const { return PQtransactionStatus(static_cast<PGconn*>(conn_)) != PQTRANS_IDLE; }

bool Conn::transaction_failed() const { return PQtransactionStatus(static_cast<PGconn*>(conn_)) == PQTRANS_INERROR; }

Error Conn::LibpqError(std::string_view fallback) const {
  std::string text = PQerrorMessage(static_cast<PGconn*>(conn_));
  if (text.empty()) text = fallback;
  return Error::New(HideSecrets(std::move(text), secrets_));
}

bool Conn::WaitSocket(const Context& ctx, bool write) const {
  return WaitFd(ctx, PQsocket(static_cast<PGconn*>(conn_)), write);
}

Result<QueryResult> Conn::Exec(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto* pg = static_cast<PGconn*>(conn_);
  if (broken()) return Error::New("postgres: connection is broken");
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (PQsendQueryParams(pg, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                        0) != 1) {
    broken_ = true;
    return LibpqError("cannot send the statement");
  }
  return Finish(ctx);
}

Result<QueryResult> Conn::ExecScript(const Context& ctx, std::string_view sql) {
  auto* pg = static_cast<PGconn*>(conn_);
  if (broken()) return Error::New("postgres: connection is broken");
  if (PQsendQuery(pg, std::string(sql).c_str()) != 1) {
    broken_ = true;
    return LibpqError("cannot send the statement");
  }
  return Finish(ctx);
}

Result<QueryResult> Conn::Finish(const Context& ctx) {
  auto* pg = static_cast<PGconn*>(conn_);
  auto abandon = [&]() -> Error {
    // Stop the statement on the server; the connection is not reused.
    if (PGcancel* cancel = PQgetCancel(pg)) {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }
    broken_ = true;
    return ctx.Err();
  };
  while (true) {
    int flushed = PQflush(pg);
    if (flushed == 0) break;
    if (flushed < 0) {
      broken_ = true;
      return LibpqError("cannot send the statement");
    }
    if (!WaitSocket(ctx, true)) return abandon();
  }
  QueryResult out;
  Error failure;
  while (true) {
    while (PQisBusy(pg)) {
      if (!WaitSocket(ctx, false)) return abandon();
      if (PQconsumeInput(pg) != 1) {
        broken_ = true;
        return LibpqError("connection lost");
      }
    }
    PGresult* res = PQgetResult(pg);
    if (res == nullptr) break;
    std::unique_ptr<PGresult, void (*)(PGresult*)> owned(res, PQclear);
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      int nrows = PQntuples(res);
      int ncols = PQnfields(res);
      out.columns.clear();
      for (int c = 0; c < ncols; ++c) out.columns.emplace_back(PQfname(res, c));
      out.rows.clear();
      out.rows.reserve(static_cast<size_t>(nrows));
      for (int r = 0; r < nrows; ++r) {
        Row row;
        row.reserve(static_cast<size_t>(ncols));
        for (int c = 0; c < ncols; ++c) {
          if (PQgetisnull(res, r, c)) {
            row.emplace_back(std::nullopt);
          } else {
            row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
          }
        }
        out.rows.push_back(std::move(row));
      }
      const char* affected = PQcmdTuples(res);
      out.rows_affected = affected != nullptr && *affected != '\0' ? std::atoll(affected) : 0;
    } else if (failure.ok()) {
      // "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)"
      const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
      const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
      const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      std::string msg = primary != nullptr ? std::string(severity ? severity : "ERROR") + ": " + primary
                                           : std::string(PQresultErrorMessage(res));
      if (code != nullptr) msg += " (SQLSTATE " + std::string(code) + ")";
      if (msg.empty()) msg = PQresStatus(status);
      failure = Error::New(HideSecrets(std::move(msg), secrets_));
    }
  }
  if (!failure.ok()) return failure;
  return out;
}

}  // namespace orvel::postgres
