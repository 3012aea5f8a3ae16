// The SQLite store over a real, migrated database file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/approvals/sqlite_store.h"
#include "internal/approvals/test_util.h"

namespace orvel::approvals {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::kAgent;
using testing::kTenantA;
using testing::kTenantB;

using testing::kCtx;

class SQLiteStoreTest : public ::testing::Test {
 protected:
  Request Pending(const std::string& id, const std::string& tenant = kTenantA) {
    Request r;
    r.id = id;
    r.tenant_id = tenant;
    r.tool_name = "exec";
    r.status = "pending";
    r.created_at = clock_.Now();
    r.expires_at = clock_.Now().Add(minutes(5));
    return r;
  }
  void Save(const Request& r) {
    base::Status st = store_->SaveRequest(kCtx, r);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  std::optional<Request> Read(const std::string& id) {
    auto got = store_->GetRequest(kCtx, id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::nullopt;
  }
  Decision DecisionFor(const std::string& id, const std::string& status = "approved",
                       const std::string& tenant = kTenantA) {
    Decision d;
    d.request_id = id;
    d.tenant_id = tenant;
    d.status = status;
    d.decided_by = "local";
    d.timestamp = clock_.Now();
    return d;
  }

  base::ManualClock clock_;
  testing::TestDB db_;
  std::unique_ptr<SQLiteStore> store_ = NewSQLiteStore(db_.handle(), clock_);
};

TEST_F(SQLiteStoreTest, SaveAndReadBack) {
  Request r = Pending("r1");
  r.agent_id = kAgent;
  r.raw_payload = std::string("\x00\x01payload", 9);
  r.verdict.decision = "require_approval";
  r.verdict.severity = "high";
  r.verdict.reasons = {"destructive tool"};
  r.created_at = base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 123456789);
  Save(r);

  std::optional<Request> got = Read("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, r);
  // Empty identifiers are stored as NULL and read back empty; times as
  // RFC 3339 with nanoseconds.
  EXPECT_EQ(db_.Column("r1", "session_id"), "<null>");
  EXPECT_EQ(db_.Column("r1", "server_id"), "<null>");
  EXPECT_EQ(db_.Column("r1", "created_at"), "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(db_.Column("r1", "notes"), "<null>");

  EXPECT_EQ(Read("unknown"), std::nullopt);
}

TEST_F(SQLiteStoreTest, SavingAgainTakesOverOnlyTheStatus) {
  Request r = Pending("r1");
  Save(r);
  Request again = Pending("r1", kTenantB);
  again.tool_name = "other";
  again.status = "expired";
  Save(again);
  auto count = db_.handle().QueryRow(kCtx, "SELECT count(*) FROM approvals");
  EXPECT_EQ(count->Int64(0), 1);
  std::optional<Request> got = Read("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "expired");
  EXPECT_EQ(got->tenant_id, kTenantA);
  EXPECT_EQ(got->tool_name, "exec");
}

TEST_F(SQLiteStoreTest, SaveFailsOnUnknownReferences) {
  Request r = Pending("r1");
  r.session_id = "no-such-session";
  base::Status st = store_->SaveRequest(kCtx, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "approvals sqlite: save request: FOREIGN KEY constraint failed");
}

// With a bound, a tenant holding that many pending requests not yet
// expired gets no new one; decided and expired requests, and the other
// tenant's, do not count. Concurrent saves never pass the bound.
TEST_F(SQLiteStoreTest, ATenantsPendingRequestsAreBounded) {
  store_ = NewSQLiteStore(db_.handle(), clock_, 3);
  for (const char* id : {"a1", "a2", "a3"}) Save(Pending(id));
  base::Status full = store_->SaveRequest(kCtx, Pending("a4"));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().Is(ErrTooManyPending()));
  EXPECT_EQ(full.error().message(), std::string("approvals sqlite: save request: tenant ") + kTenantA +
                                        " holds 3 pending requests, the most it may");
  EXPECT_EQ(Read("a4"), std::nullopt);
  Save(Pending("b1", kTenantB));

  Decision d = DecisionFor("a1");
  ASSERT_TRUE(store_->UpdateDecision(kCtx, d).ok());
  Save(Pending("a4"));  // a decided request leaves room
  EXPECT_FALSE(store_->SaveRequest(kCtx, Pending("a5")).ok());
  clock_.Advance(minutes(6));  // a2..a4 are past their expiry, still "pending" in the table
  Save(Pending("a5"));
  EXPECT_EQ(db_.Column("a2", "status"), "pending");

  // Eight writers at once, 20 saves each, against a bound of 50.
  store_ = NewSQLiteStore(db_.handle(), clock_, 50);
  std::atomic<int> kept{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        if (store_->SaveRequest(kCtx, Pending("c" + std::to_string(w) + "-" + std::to_string(i), kTenantB)).ok()) {
          ++kept;
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(kept.load(), 50);  // b1 has expired
  auto pending = db_.handle().QueryRow(
      kCtx, "SELECT count(*) FROM approvals WHERE tenant_id = ? AND status = 'pending'", kTenantB);
  EXPECT_EQ(pending->Int64(0), 51);
}

TEST_F(SQLiteStoreTest, ExactlyOneDecisionWins) {
  Save(Pending("r1"));
  Decision d = DecisionFor("r1", "denied");
  d.notes = "";
  d.decided_by_subject = "alice";
  d.timestamp = base::Time::FromCivil(2026, 1, 2, 3, 6, 7, 987654321);
  ASSERT_TRUE(store_->UpdateDecision(kCtx, d).ok());
  EXPECT_EQ(d.status, "denied");
  EXPECT_EQ(d.timestamp, base::Time::FromCivil(2026, 1, 2, 3, 6, 7, 987654321));

  std::optional<Request> got = Read("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "denied");
  EXPECT_EQ(got->decided_by, "local");
  EXPECT_EQ(got->decided_at, d.timestamp);   // to the nanosecond
  EXPECT_EQ(db_.Column("r1", "notes"), "");  // empty text, not NULL
  EXPECT_EQ(db_.Column("r1", "decided_by_subject"), "alice");

  Decision second = DecisionFor("r1", "approved");
  base::Status st = store_->UpdateDecision(kCtx, second);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), ErrAlreadyDecided());  // itself, not wrapped
  EXPECT_EQ(Read("r1")->status, "denied");
}

TEST_F(SQLiteStoreTest, DecisionsThatMatchNoPendingRowAreAlreadyDecided) {
  Save(Pending("r1"));
  Save(Pending("old"));
  clock_.Advance(minutes(5) + seconds(1));
  ASSERT_EQ(Read("old")->status, "expired");  // lazily expired by the read

  const Decision cases[] = {
      DecisionFor("r1", "approved", kTenantB),  // another tenant
      DecisionFor("unknown"),
      DecisionFor("old"),
  };
  for (Decision d : cases) {
    base::Status st = store_->UpdateDecision(kCtx, d);
    EXPECT_EQ(st.error(), ErrAlreadyDecided()) << d.request_id;
  }
  EXPECT_EQ(db_.Column("old", "status"), "expired");
  EXPECT_EQ(db_.Column("old", "decided_at"), "<null>");
}

TEST_F(SQLiteStoreTest, ReadingAnOverdueRequestExpiresIt) {
  Save(Pending("r1"));
  clock_.Advance(minutes(5));
  EXPECT_EQ(Read("r1")->status, "pending");  // at the expiry time, not after
  clock_.Advance(seconds(1));
  EXPECT_EQ(Read("r1")->status, "expired");
  EXPECT_EQ(db_.Column("r1", "status"), "expired");
}

TEST_F(SQLiteStoreTest, ReadsRowsOfOtherWriters) {
  const base::Context ctx;
  // A demo row: default verdict, no payload, times without fraction and in
  // SQLite's own form; and one whose expiry cannot be read.
  ASSERT_TRUE(db_.handle()
                  .Exec(ctx,
                        "INSERT INTO approvals (id, tenant_id, tool_name, status, expires_at, created_at) VALUES "
                        "('demo', ?, 'read_file', 'pending', '2026-01-02 04:00:00', '2026-01-02T03:00:00Z'), "
                        "('bad', ?, 'x', 'pending', 'soon', '2026-01-02 03:00:01')",
                        kTenantA, kTenantA)
                  .ok());
  std::optional<Request> demo = Read("demo");
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->status, "pending");
  EXPECT_EQ(demo->expires_at, base::Time::FromCivil(2026, 1, 2, 4, 0, 0));
  EXPECT_EQ(demo->verdict, types::Verdict{});
  EXPECT_EQ(demo->raw_payload, "");
  EXPECT_FALSE(demo->decided_at);
  // An unreadable expiry is the zero time, so the request reads as expired.
  EXPECT_EQ(Read("bad")->status, "expired");

  // A NULL where text is required makes the row unreadable.
  ASSERT_TRUE(db_.handle()
                  .Exec(ctx, "INSERT INTO approvals (id, tenant_id, expires_at) VALUES ('nulltool', ?, 'x')", kTenantA)
                  .ok());
  auto got = store_->GetRequest(kCtx, "nulltool");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("approvals sqlite: get request: ", 0), 0u) << got.error().message();
  auto list = store_->ListPending(kCtx, "", 0, 0);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);  // "demo" only: "nulltool" skipped, "bad" expired
}

TEST_F(SQLiteStoreTest, ListPendingPagesOldestFirstAndExpiresOverdueRows) {
  // 60 requests of tenant A a millisecond apart, saved newest first, and one
  // of tenant B.
  for (int i = 59; i >= 0; --i) {
    Request r = Pending("a" + std::to_string(i));
    r.created_at = clock_.Now().Add(std::chrono::milliseconds(i));
    Save(r);
  }
  Save(Pending("b0", kTenantB));

  auto all = store_->ListPending(kCtx, "", 0, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 50u);  // limit 0 means 50
  EXPECT_EQ(all->front().id, "a0");
  auto page = store_->ListPending(kCtx, kTenantA, 5, 8);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 5u);
  for (size_t i = 0; i < page->size(); ++i) EXPECT_EQ((*page)[i].id, "a" + std::to_string(8 + i));
  auto b = store_->ListPending(kCtx, kTenantB, 100, 0);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ(b->front().id, "b0");
  EXPECT_EQ(b->front().tool_name, "exec");
  EXPECT_EQ(b->front().verdict, types::Verdict{});  // not read

  // Two of the first page are overdue: the page comes back shorter, and
  // those rows are expired in the table.
  ASSERT_TRUE(db_.handle()
                  .Exec(kCtx, "UPDATE approvals SET expires_at = ? WHERE id IN ('a1', 'a3')",
                        clock_.Now().Add(-seconds(1)).FormatRFC3339Nano())
                  .ok());
  auto short_page = store_->ListPending(kCtx, kTenantA, 5, 0);
  ASSERT_TRUE(short_page.ok());
  ASSERT_EQ(short_page->size(), 3u);
  EXPECT_EQ((*short_page)[1].id, "a2");
  EXPECT_EQ(db_.Column("a1", "status"), "expired");
  EXPECT_EQ(db_.Column("a3", "status"), "expired");
}

TEST_F(SQLiteStoreTest, ListPendingOrdersByInstantAcrossTimeForms) {
  // As text, "03:00:00.5Z" sorts before "03:00:00Z" and SQLite's own form
  // before both; as instants the order is c, b, a.
  ASSERT_TRUE(db_.handle()
                  .Exec(kCtx,
                        "INSERT INTO approvals (id, tenant_id, tool_name, expires_at, created_at) VALUES "
                        "('a', ?, 't', '2027-01-01T00:00:00Z', '2026-01-02T03:00:00.5Z'), "
                        "('b', ?, 't', '2027-01-01T00:00:00Z', '2026-01-02 03:00:00.25'), "
                        "('c', ?, 't', '2027-01-01T00:00:00Z', '2026-01-02T03:00:00Z')",
                        kTenantA, kTenantA, kTenantA)
                  .ok());
  auto list = store_->ListPending(kCtx, kTenantA, 10, 0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "c");
  EXPECT_EQ((*list)[1].id, "b");
  EXPECT_EQ((*list)[2].id, "a");
}

}  // namespace
}  // namespace orvel::approvals
