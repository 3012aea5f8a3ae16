/*
 * Tests the verdict vocabulary: exact JSON output of verdicts, redactions, tools and contexts, a
 * read back through FromJson and FromJsonText, the two rank functions, and IsBlocking and
 * IsTerminal. Each test builds a table of cases and loops over it, tagging any failure with the
 * case's name or text.
 */
#include "pkg/types/verdict.h"

#include <gtest/gtest.h>

namespace orvel::types {
namespace {

TEST(VerdictTest, JsonFormsAreByteExact) {
  // The expected output below shows which defaults are dropped: empty lists, false flags and a
  // zero risk score are left out, while confidence is written even at 0.
  Verdict minimal{.decision = "allow", .severity = "info", .confidence = 1};
  Verdict scored = minimal;
  scored.risk_score = 0.01;
  Verdict full{.decision = "redact",
               .severity = "high",
               .reasons = {"secret <aws>"},
               .matched_rules = {"builtin-003"},
               .semantic_labels = {"exfiltration"},
               .confidence = 0.85,
               .requires_approval = true,
               .redactions = {{"result.text", "(AKIA)[A-Z0-9]{16}", "${1}[REDACTED]"}},
               .incident_candidate = true,
               .evidence_refs = {"call:1"},
               .risk_score = 0.1 + 0.32};
  // The expected output writes an empty description as "" and the missing schema as null, and
  // leaves out both false flags.
  Tool bare{.server_id = "s", .name = "read", .description = ""};
  Tool flagged{.server_id = "s",
               .name = "rm",
               .description = "d",
               .input_schema = R"({"type": "object"})",
               .is_destructive = true,
               .is_read_only = true};
  // user_id is left empty here; the expected output drops it, and with_user shows where it lands
  // when set.
  VerdictContext ctx{.tenant_id = "t",
                     .agent_id = "a",
                     .session_id = "s",
                     .server_id = "v",
                     .method = "tools/call",
                     .direction = "inbound"};
  VerdictContext with_user = ctx;
  with_user.user_id = "u";

  struct Case {
    const char* name;
    // Kept as a Result so that a failed conversion is reported for its own case by the ASSERT in
    // the loop.
    base::Result<std::string> got;
    const char* want;
  } cases[] = {
      {"minimal verdict", base::ToJson(minimal), R"({"decision":"allow","severity":"info","confidence":1})"},
      {"zero confidence still written", base::ToJson(Verdict{.decision = "deny", .severity = "critical"}),
       R"({"decision":"deny","severity":"critical","confidence":0})"},
      {"small risk score", base::ToJson(scored),
       R"({"decision":"allow","severity":"info","confidence":1,"risk_score":0.01})"},
      {"full verdict", base::ToJson(full),
       R"({"decision":"redact","severity":"high","reasons":["secret \u003caws\u003e"],"matched_rules":["builtin-003"],)"
       R"("semantic_labels":["exfiltration"],"confidence":0.85,"requires_approval":true,)"
       R"("redactions":[{"field_path":"result.text","pattern":"(AKIA)[A-Z0-9]{16}","replacement":"${1}[REDACTED]"}],)"
       R"("incident_candidate":true,"evidence_refs":["call:1"],"risk_score":0.42000000000000004})"},
      {"empty redaction", base::ToJson(Redaction{}), R"({"field_path":"","pattern":"","replacement":""})"},
      {"tool without schema", base::ToJson(bare),
       R"({"server_id":"s","name":"read","description":"","input_schema":null})"},
      {"tool with flags", base::ToJson(flagged),
       R"({"server_id":"s","name":"rm","description":"d","input_schema":{"type":"object"},"is_destructive":true,"is_read_only":true})"},
      {"context", base::ToJson(ctx),
       R"({"tenant_id":"t","agent_id":"a","session_id":"s","server_id":"v","method":"tools/call","direction":"inbound"})"},
      {"context with user", base::ToJson(with_user),
       R"({"tenant_id":"t","agent_id":"a","user_id":"u","session_id":"s","server_id":"v","method":"tools/call","direction":"inbound"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }

  // The defaulted operator== compares every field, so any field lost or changed on the way back
  // fails here.
  auto back = Verdict::FromJson(base::Json::parse(*base::ToJson(full)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, full);
  auto tool = Tool::FromJsonText(*base::ToJson(flagged));
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(*tool->input_schema, R"({"type":"object"})");
}

// Every text is checked against both rank functions, so a decision text must rank 0 as a severity
// and the other way round. "DENY", "High", "" and "urgent" all rank 0.
TEST(VerdictTest, RanksTreatUnknownAsLowest) {
  struct Case {
    const char* text;
    int decision;
    int severity;
  } cases[] = {
      {"allow", 0, 0}, {"monitor_only", 1, 0}, {"hide", 2, 0}, {"redact", 3, 0},   {"require_approval", 4, 0},
      {"deny", 5, 0},  {"quarantine", 6, 0},   {"DENY", 0, 0}, {"", 0, 0},         {"info", 0, 0},
      {"low", 0, 1},   {"medium", 0, 2},       {"high", 0, 3}, {"critical", 0, 4}, {"urgent", 0, 0},
      {"High", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecisionRank(c.text), c.decision) << c.text;
    EXPECT_EQ(SeverityRank(c.text), c.severity) << c.text;
  }
}

// "require_approval" blocks but is not terminal, and the capitalised "Deny" neither blocks nor is
// terminal.
TEST(VerdictTest, BlockingAndTerminalCompareExactly) {
  struct Case {
    const char* decision;
    bool blocking;
    bool terminal;
  } cases[] = {
      {"deny", true, false},  {"quarantine", true, true}, {"require_approval", true, false},
      {"hide", false, false}, {"redact", false, false},   {"monitor_only", false, false},
      {"Deny", false, false}, {"allow", false, false},
  };
  for (const auto& c : cases) {
    Verdict v{.decision = c.decision};
    EXPECT_EQ(v.IsBlocking(), c.blocking) << c.decision;
    EXPECT_EQ(v.IsTerminal(), c.terminal) << c.decision;
  }
}

}  // namespace
}  // namespace orvel::types
