// Concurrent decisions over REST: exactly one of several deciders wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/controlplane/handlers_test_util.h"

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

}  // namespace
}  // namespace orvel::controlplane::testing
