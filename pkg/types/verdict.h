// The verdict vocabulary shared by both programs: decisions and severities
// with their ranks, the verdict record, redactions, the verdict context and
// the MCP tool record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace orvel::types {

// A decision is a text; unknown texts rank like "allow".
using Decision = std::string;
inline constexpr std::string_view kDecisionAllow = "allow";
inline constexpr std::string_view kDecisionMonitorOnly = "monitor_only";
inline constexpr std::string_view kDecisionHide = "hide";
inline constexpr std::string_view kDecisionRedact = "redact";
inline constexpr std::string_view kDecisionRequireApproval = "require_approval";
inline constexpr std::string_view kDecisionDeny = "deny";
inline constexpr std::string_view kDecisionQuarantine = "quarantine";

// A severity is a text; unknown texts rank like "info".
using Severity = std::string;
inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityLow = "low";
inline constexpr std::string_view kSeverityMedium = "medium";
inline constexpr std::string_view kSeverityHigh = "high";
inline constexpr std::string_view kSeverityCritical = "critical";

// Precedence of a decision: allow 0 ... quarantine 6; any other text 0.
// Texts are compared exactly.
int DecisionRank(std::string_view decision);
// Rank of a severity: info 0 ... critical 4; any other text 0.
int SeverityRank(std::string_view severity);

struct Redaction {
  std::string field_path;
  std::string pattern;
  std::string replacement;

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<Redaction> FromJson(const base::Json& j);
  friend bool operator==(const Redaction&, const Redaction&) = default;
};

// Reads the member "redactions" of `obj` (a list of redactions; absent or
// null leaves `out` as it was).
base::Status ReadRedactions(const base::Json& obj, std::vector<Redaction>& out);

struct Tool {
  std::string server_id;
  std::string name;
  std::string description;
  std::optional<std::string> input_schema;  // raw JSON; absent is written as null
  bool is_destructive = false;
  bool is_read_only = false;

  void WriteJson(base::JsonWriter& w) const;
  // Reads one tool; `raw` is the tool's JSON object text, so the schema
  // keeps the sender's bytes.
  static base::Result<Tool> FromJsonText(std::string_view raw);
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct VerdictContext {
  std::string tenant_id;
  std::string agent_id;
  std::string user_id;
  std::string session_id;
  std::string server_id;
  std::string method;
  std::string direction;  // "inbound" or "outbound"

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<VerdictContext> FromJson(const base::Json& j);
  friend bool operator==(const VerdictContext&, const VerdictContext&) = default;
};

struct Verdict {
  Decision decision;
  Severity severity;
  std::vector<std::string> reasons;
  std::vector<std::string> matched_rules;
  std::vector<std::string> semantic_labels;
  double confidence = 0;
  bool requires_approval = false;
  std::vector<Redaction> redactions;
  bool incident_candidate = false;
  std::vector<std::string> evidence_refs;
  double risk_score = 0;

  // True for "deny", "quarantine" and "require_approval" (exact text).
  bool IsBlocking() const;
  // True for "quarantine" (exact text).
  bool IsTerminal() const;

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<Verdict> FromJson(const base::Json& j);
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

}  // namespace orvel::types
