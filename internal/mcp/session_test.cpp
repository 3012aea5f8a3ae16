/*
 * Checks the state helpers against every enumerator and two out-of-range numbers, and checks the
 * full transition table over states 0 to 7. It also checks the exact JSON written for a fresh
 * session and the round trip of a populated one.
 */
#include "internal/mcp/session.h"

#include <gtest/gtest.h>

namespace orvel::mcp {
namespace {

// The cast has no range check, so the tests can build sessions in states 7 and -1, which the enum
// does not name.
Session WithState(int state) {
  Session s;
  s.state = static_cast<SessionState>(state);
  return s;
}

TEST(SessionTest, StateTextsAndPredicates) {
  struct Case {
    int state;
    const char* text;
    bool operational;
    bool blocked;
  } cases[] = {
      {0, "new", false, false},        {1, "initializing", false, false}, {2, "ready", true, false},
      {3, "quarantined", false, true}, {4, "closed", false, true},        {5, "error", false, true},
      {7, "unknown", false, false},    {-1, "unknown", false, false},
  };
  for (const auto& c : cases) {
    Session s = WithState(c.state);
    EXPECT_EQ(SessionStateText(s.state), c.text);
    EXPECT_EQ(s.IsOperational(), c.operational) << c.text;
    EXPECT_EQ(s.IsBlocked(), c.blocked) << c.text;
  }
}

TEST(SessionTest, TransitionTable) {
  // allowed[from] lists the targets; every other pair is refused.
  const std::vector<std::vector<int>> allowed = {{1, 5}, {2, 5}, {3, 4}, {4}, {}, {}};
  // Both loops run to 7, so out-of-range sources and targets are also checked to be refused.
  for (int from = 0; from <= 7; ++from) {
    for (int to = 0; to <= 7; ++to) {
      bool want = false;
      if (from < static_cast<int>(allowed.size())) {
        for (int t : allowed[from]) want = want || t == to;
      }
      EXPECT_EQ(WithState(from).CanTransitionTo(static_cast<SessionState>(to)), want) << from << "->" << to;
    }
  }
}

TEST(SessionTest, JsonFormWritesEveryKey) {
  Session fresh;
  // A default session shows every key, with null for the unset optional times and the zero time
  // for the required ones.
  EXPECT_EQ(*base::ToJson(fresh),
            R"({"ID":"","ExternalID":"","TenantID":"","AgentID":"","ServerID":"","Transport":"","State":0,)"
            R"("ProtocolVersion":"","ClientInfo":{"name":"","version":""},"ServerInfo":{"name":"","version":""},)"
            R"("NegotiatedCapabilities":{},"QuarantineReason":"","QuarantinedAt":null,)"
            R"("StartedAt":"0001-01-01T00:00:00Z","LastSeenAt":"0001-01-01T00:00:00Z","EndedAt":null})");

  Session s;
  s.id = "id-1";
  s.state = SessionState::kQuarantined;
  s.client_info = {"claude", "1.0"};
  s.negotiated_capabilities.tools = ListChangedCapability{true};
  s.negotiated_capabilities.resources = ResourcesCapability{true, false};
  // A prompts capability with no flags set checks that an empty object still marks the capability
  // present.
  s.negotiated_capabilities.prompts = ListChangedCapability{};
  s.negotiated_capabilities.logging = true;
  s.negotiated_capabilities.experimental["z"] = base::Json::parse(R"({"b":1,"a":2})");
  s.quarantine_reason = "policy";
  s.quarantined_at = base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 120000000);
  s.started_at = base::Time::FromCivil(2026, 1, 2, 3, 0, 0);
  s.last_seen_at = *s.quarantined_at;
  auto text = base::ToJson(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("State":3)"), std::string::npos);
  EXPECT_NE(text->find(R"("NegotiatedCapabilities":{"tools":{"listChanged":true},"prompts":{},)"
                       R"("resources":{"subscribe":true},"logging":{},"experimental":{"z":{"a":2,"b":1}}})"),
            std::string::npos)
      << *text;
  // The fraction of 120000000 ns is written with its trailing zeros trimmed, as .12.
  EXPECT_NE(text->find(R"("QuarantinedAt":"2026-01-02T03:04:05.12Z")"), std::string::npos);

  auto back = Session::FromJson(base::Json::parse(*text));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Equality covers every field, so this proves the optional times, the capabilities and the
  // experimental values all survive parsing.
  EXPECT_EQ(*back, s);
  auto fresh_back = Session::FromJson(base::Json::parse(*base::ToJson(fresh)));
  ASSERT_TRUE(fresh_back.ok());
  EXPECT_EQ(*fresh_back, fresh);
}

}  // namespace
}  // namespace orvel::mcp
