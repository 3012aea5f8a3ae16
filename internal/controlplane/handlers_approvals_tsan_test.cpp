// Concurrent decisions over REST: exactly one of several deciders wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/controlplane/handlers_test_util.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::controlplane::testing {
namespace {

using RestApprovalsTest = RestTest;

TEST_F(RestApprovalsTest, EightClientsDecideOneRequestAndOneWins) {
  Start();
  approvals::Request request{.tenant_id = kTenant, .agent_id = AgentOf(kTenant), .tool_name = "race"};
  auto submitted = approvals_->Submit(base::Context(), request);
  ASSERT_TRUE(submitted.ok()) << submitted.error().message();
  const std::string id = *submitted;
  std::vector<int> statuses(8);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        httpclient::Client own;
        auto res = own.Do({"POST",
                           http_->url("/api/v1/approvals/" + id + "/decide"),
                           {{"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}},
                           i % 2 == 0 ? R"({"status":"approved"})" : R"({"status":"denied"})"});
        statuses[i] = res.ok() ? res->status : -1;
      });
    }
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409, 409, 409, 409, 409, 409, 409}));
  EXPECT_EQ(Column("SELECT action FROM audit_events"), std::vector<std::string>{"approval.decided"});
  const auto stored = Column("SELECT status FROM approvals WHERE id = ?", id);
  const auto audited = Column("SELECT json_extract(payload, '$.status') FROM audit_events");
  EXPECT_EQ(stored, audited);
}

// Beside another program's write lock, looks at overdue approvals (each
// marks its request expired, a write) and decisions on them, sent together,
// are each answered about one busy timeout after they came, however many
// wait for a thread beside them, rather than in groups of four, one busy
// timeout apart; the console's list of approvals is answered at once
// meanwhile. Once the lock is let go, the answers are what they were.
TEST_F(RestApprovalsTest, OverdueApprovalsBesideAnotherProgramsLockAreAnsweredWithinTheBound) {
  Start();
  constexpr int kLooks = 8;
  constexpr int kDecisions = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kLooks + kDecisions; ++i) {
    approvals::Request request{.tenant_id = kTenant, .agent_id = AgentOf(kTenant), .tool_name = "late"};
    auto submitted = approvals_->Submit(base::Context(), request);
    ASSERT_TRUE(submitted.ok()) << submitted.error().message();
    ids.push_back(*submitted);
  }
  clock_.Advance(std::chrono::minutes(10));  // each one overdue, none marked expired yet
  sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir_), dir_.File("shell.out"));
  ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();

  std::atomic<bool> answered{false};
  std::atomic<int> lists{0};
  std::atomic<int64_t> slowest_list_ms{0};
  std::jthread console([&] {
    httpclient::Client own;
    while (!answered) {
      const auto t0 = std::chrono::steady_clock::now();
      auto res = own.Get(http_->url("/api/v1/approvals"));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      EXPECT_TRUE(res.ok() && res->status == 200) << (res.ok() ? res->body : res.error().message());
      slowest_list_ms = std::max<int64_t>(slowest_list_ms, ms.count());
      ++lists;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  struct Answer {
    int status = 0;
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Answer> answers(ids.size());
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < ids.size(); ++i) {
      clients.emplace_back([&, i] {
        httpclient::Client own({.timeout = std::chrono::seconds(60)});
        const auto sent = std::chrono::steady_clock::now();
        auto res = i < kLooks ? own.Get(http_->url("/api/v1/approvals/" + ids[i]))
                              : own.Do({"POST",
                                        http_->url("/api/v1/approvals/" + ids[i] + "/decide"),
                                        {{"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}},
                                        R"({"status":"approved"})"});
        answers[i] = {res.ok() ? res->status : 0, res.ok() ? res->body : res.error().message(),
                      std::chrono::steady_clock::now() - sent};
      });
    }
  }
  answered = true;
  console.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE((i < kLooks ? "look " : "decision ") + std::to_string(i));
    const Answer& a = answers[i];
    EXPECT_LT(a.took, std::chrono::seconds(9)) << "waited out the busy timeout of the requests before it too";
    if (i >= kLooks) {
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.body, "{\"error\":\"failed to decide approval\"}\n");
    } else if (a.status == 200) {
      EXPECT_EQ(base::ParseJson(a.body).value_or(nullptr)["status"], "expired") << a.body;
    } else {
      // It waited out its bound for a thread behind the others.
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.body, "{\"error\":\"failed to load approval\"}\n");
    }
  }
  EXPECT_GE(lists, 5);
  EXPECT_LT(slowest_list_ms, 2500) << "the slowest of " << lists << " lists beside the waiting requests";

  shell.Send("COMMIT;");
  EXPECT_EQ(shell.End(), 0) << shell.Printed();
  EXPECT_EQ(Body(Call("GET", "/api/v1/approvals/" + ids[0]))["status"], "expired");
  EXPECT_EQ(Call("POST", "/api/v1/approvals/" + ids.back() + "/decide", R"({"status":"approved"})").status, 409);
  EXPECT_EQ(Column("SELECT id FROM approvals WHERE status NOT IN ('pending', 'expired')"), std::vector<std::string>{});
}

// The SQLite recorder whose audit rows get their turn to write only at a
// time the test sets, as when other writers are in line ahead of them.
class LateAuditRecorder final : public events::Recorder {
 public:
  explicit LateAuditRecorder(std::shared_ptr<events::Recorder> inner) : inner_(std::move(inner)) {}

  base::Status RecordAudit(const base::Context& ctx, const events::AuditRecord& record) override {
    std::this_thread::sleep_until(turn.load());
    return inner_->RecordAudit(ctx, record);
  }
  base::Result<std::string> RecordCall(const base::Context& ctx, const events::CallRecord& record) override {
    return inner_->RecordCall(ctx, record);
  }
  base::Result<std::string> RecordDetection(const base::Context& ctx, const events::DetectionRecord& record) override {
    return inner_->RecordDetection(ctx, record);
  }

  std::atomic<std::chrono::steady_clock::time_point> turn{};

 private:
  const std::shared_ptr<events::Recorder> inner_;
};

// A decision made halfway through its bound, beside another program's
// write lock let go then, keeps its audit row though the row's turn comes
// after the decision's bound: the row waits within a bound of its own.
TEST_F(RestApprovalsTest, ADecisionMadeLateInItsBoundKeepsItsAuditRow) {
  constexpr std::chrono::milliseconds kBound(3000);
  auto late = std::make_shared<LateAuditRecorder>(recorder_);
  recorder_ = late;
  Start({.db_write_wait = kBound});
  approvals::Request request{.tenant_id = kTenant, .agent_id = AgentOf(kTenant), .tool_name = "late"};
  auto submitted = approvals_->Submit(base::Context(), request);
  ASSERT_TRUE(submitted.ok()) << submitted.error().message();
  sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir_), dir_.File("shell.out"));
  ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();

  const auto sent = std::chrono::steady_clock::now();
  // 750 ms past the decision's bound (unless the request took that long to
  // arrive), and as long before the end of a bound that starts once the
  // decision is made.
  late->turn = sent + kBound * 5 / 4;
  httpclient::Response answer;
  std::jthread client([&] {
    httpclient::Client own({.timeout = std::chrono::seconds(60)});
    auto res = own.Do({"POST",
                       http_->url("/api/v1/approvals/" + *submitted + "/decide"),
                       {{"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}},
                       R"({"status":"approved"})"});
    ASSERT_TRUE(res.ok()) << res.error().message();
    answer = *res;
  });
  std::this_thread::sleep_until(sent + kBound / 2);
  shell.Send("COMMIT;");
  client.join();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(shell.End(), 0) << shell.Printed();
  EXPECT_EQ(Column("SELECT status FROM approvals WHERE id = ?", *submitted), std::vector<std::string>{"approved"});
  EXPECT_EQ(Column("SELECT action FROM audit_events"), std::vector<std::string>{"approval.decided"});
  EXPECT_FALSE(log_->Find("control-plane: audit write failed").has_value());
}

}  // namespace
}  // namespace orvel::controlplane::testing
