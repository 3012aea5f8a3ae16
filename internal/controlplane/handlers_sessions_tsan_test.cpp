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
// on one session, or in turn on four, are each answered 200 about their
// bound after they came, however many changes the writer of a session was
// left meanwhile, and the wait workers they hold stay free for those that
// follow. The changes stay in memory; once the lock is let go, the next
// quarantine of each session writes it.
TEST_F(RestSessionsTest, QuarantinesBesideAnotherProgramsLockAreAnsweredWithinTheirBound) {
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
      EXPECT_EQ(answers[i].status, 200) << answers[i].body;
      EXPECT_LT(answers[i].took, std::chrono::milliseconds(4500)) << "held by the changes left to it";
    }

    EXPECT_EQ(Column("SELECT id FROM audit_events"), std::vector<std::string>{});

    shell.Send("COMMIT;");
    EXPECT_EQ(shell.End(), 0) << shell.Printed();
    for (int i = 0; i < sessions; ++i) {
      SCOPED_TRACE(ids[i]);
      auto held = sessions_->Get(base::Context(), ids[i]);
      ASSERT_TRUE(held.ok() && *held);
      // One of the session's own quarantines is held last (which one, the
      // order the requests' threads ran in decides).
      std::vector<std::string> sent;
      for (int r = i; r < kRequests; r += sessions) sent.push_back("r" + std::to_string(r));
      EXPECT_NE(std::find(sent.begin(), sent.end(), (*held)->quarantine_reason), sent.end())
          << (*held)->quarantine_reason;
      EXPECT_EQ(Column("SELECT state FROM sessions WHERE id = ?", ids[i]), std::vector<std::string>{"ready"});
      ASSERT_EQ(Call("POST", "/api/v1/sessions/" + ids[i] + "/quarantine", R"({"reason":"final"})").status, 200);
      EXPECT_EQ(Column("SELECT state || ' ' || quarantine_reason FROM sessions WHERE id = ?", ids[i]),
                std::vector<std::string>{"quarantined final"});
    }
    EXPECT_EQ(Column("SELECT count(*) FROM audit_events WHERE json_extract(payload, '$.reason') = 'final'"),
              std::vector<std::string>{std::to_string(sessions)});
    Exec("DELETE FROM audit_events");
  }
}

}  // namespace
}  // namespace orvel::controlplane::testing
