// Quarantines over REST beside another program's write lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/controlplane/handlers_test_util.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::controlplane::testing {
namespace {

using RestSessionsTest = RestTest;

// Beside another program's write lock, quarantines sent one after another
// on one session, or in turn on four, are each answered 503, not stored
// yet, about their bound after they came, however many changes the writer
// of a session was left meanwhile, and the wait workers they hold stay
// free for those that follow. The changes stay in memory (the sessions act
// quarantined); once the lock is let go, the daemon writes each session as
// memory holds it without another request, and a restart finds them
// quarantined.
TEST_F(RestSessionsTest, QuarantinesBesideAnotherProgramsLockAreAnsweredNotStoredAndStoredOnceItGoes) {
  constexpr int kRequests = 12;
  for (const int sessions : {1, 4}) {
    SCOPED_TRACE(std::to_string(sessions) + " sessions");
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
      ids.push_back("s-" + std::to_string(sessions) + "-" + std::to_string(i));
      Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id, state) VALUES (?, ?, ?, ?, 'ready')",
           ids.back(), kTenant, AgentOf(kTenant), ids.back());
    }
    Start({.claimed_tenant = kTenant, .db_write_wait = std::chrono::seconds(1)});
    sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir_), dir_.File("shell" + std::to_string(sessions)));
    ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();

    struct Answer {
      int status = 0;
      std::string body;
      std::chrono::steady_clock::duration took{};
    };
    std::vector<Answer> answers(kRequests);
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
          httpclient::Client own({.timeout = std::chrono::seconds(60)});
          const auto sent = std::chrono::steady_clock::now();
          auto res = own.Do({"POST",
                             http_->url("/api/v1/sessions/" + ids[i % sessions] + "/quarantine"),
                             {{"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}},
                             R"({"reason":"r)" + std::to_string(i) + R"("})"});
          answers[i] = {res.ok() ? res->status : 0, res.ok() ? res->body : res.error().message(),
                        std::chrono::steady_clock::now() - sent};
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    for (int i = 0; i < kRequests; ++i) {
      SCOPED_TRACE("quarantine " + std::to_string(i));
      EXPECT_EQ(answers[i].status, 503) << answers[i].body;
      EXPECT_NE(answers[i].body.find("not stored yet"), std::string::npos) << answers[i].body;
      EXPECT_NE(answers[i].body.find("database is locked"), std::string::npos) << answers[i].body;
      EXPECT_LT(answers[i].took, std::chrono::milliseconds(4500)) << "held by the changes left to it";
    }

    EXPECT_EQ(Column("SELECT id FROM audit_events"), std::vector<std::string>{});
    for (const std::string& id : ids) {
      EXPECT_EQ(Column("SELECT state FROM sessions WHERE id = ?", id), std::vector<std::string>{"ready"});
    }

    shell.Send("COMMIT;");
    EXPECT_EQ(shell.End(), 0) << shell.Printed();
    for (int i = 0; i < sessions; ++i) {
      SCOPED_TRACE(ids[i]);
      auto held = sessions_->Get(base::Context(), ids[i]);
      ASSERT_TRUE(held.ok() && *held);
      // One of the session's own quarantines is held last (which one, the
      // order the requests' threads ran in decides), and it is the one
      // stored.
      std::vector<std::string> sent;
      for (int r = i; r < kRequests; r += sessions) sent.push_back("r" + std::to_string(r));
      EXPECT_NE(std::find(sent.begin(), sent.end(), (*held)->quarantine_reason), sent.end())
          << (*held)->quarantine_reason;
      const std::vector<std::string> stored{"quarantined " + (*held)->quarantine_reason};
      EXPECT_TRUE(httpserver::testing::WaitFor([&] {
        return Column("SELECT state || ' ' || quarantine_reason FROM sessions WHERE id = ?", ids[i]) == stored;
      })) << "not written once the lock went";
    }
    Start({.claimed_tenant = kTenant, .db_write_wait = std::chrono::seconds(1)});
    for (int i = 0; i < sessions; ++i) {
      SCOPED_TRACE(ids[i] + " after a restart");
      auto held = sessions_->Get(base::Context(), ids[i]);
      ASSERT_TRUE(held.ok() && *held);
      EXPECT_EQ((*held)->state, mcp::SessionState::kQuarantined);
      ASSERT_EQ(Call("POST", "/api/v1/sessions/" + ids[i] + "/quarantine", R"({"reason":"final"})").status, 200);
      EXPECT_EQ(Column("SELECT state || ' ' || quarantine_reason FROM sessions WHERE id = ?", ids[i]),
                std::vector<std::string>{"quarantined final"});
    }
    EXPECT_EQ(Column("SELECT count(*) FROM audit_events WHERE json_extract(payload, '$.reason') = 'final'"),
              std::vector<std::string>{std::to_string(sessions)});
    Exec("DELETE FROM audit_events");
  }
}

// A quarantine that waits beside another program's lock let go within its
// bound is answered 200 once it is stored: the row is there when the
// answer comes.
TEST_F(RestSessionsTest, AQuarantineAnswered200BesideALockIsStored) {
  Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id, state) VALUES ('s-wait', ?, ?, 's-wait', 'ready')",
       kTenant, AgentOf(kTenant));
  Start({.claimed_tenant = kTenant, .db_write_wait = std::chrono::seconds(60)});
  sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir_), dir_.File("shell"));
  ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
  httpclient::Response answer;
  std::jthread client([&] {
    httpclient::Client own({.timeout = std::chrono::seconds(120)});
    auto res = own.Do({"POST",
                       http_->url("/api/v1/sessions/s-wait/quarantine"),
                       {{"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}},
                       R"({"reason":"waited"})"});
    ASSERT_TRUE(res.ok()) << res.error().message();
    answer = *res;
  });
  // Held in memory, its write waiting at the lock.
  ASSERT_TRUE(httpserver::testing::WaitFor([&] { return log_->Count("session: quarantined") == 1; }));
  shell.Send("COMMIT;");
  EXPECT_EQ(shell.End(), 0) << shell.Printed();
  client.join();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Column("SELECT state || ' ' || quarantine_reason FROM sessions WHERE id = 's-wait'"),
            std::vector<std::string>{"quarantined waited"});
}

}  // namespace
}  // namespace orvel::controlplane::testing
