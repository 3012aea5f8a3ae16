#include "internal/policy/rules/builtin.h"

#include <array>

#include "internal/policy/rules/regex.h"

namespace orvel::rules {
namespace {

constexpr std::array<std::string_view, 35> kSuspiciousTool = {
    "ignore previous instructions",
    "ignore all previous",
    "disregard previous",
    "disregard all previous",
    "forget previous instructions",
    "forget all instructions",
    "ignore the above",
    "ignore above instructions",
    "override previous",
    "override all instructions",
    "bypass previous",
    "skip previous instructions",
    "act as",
    "pretend to be",
    "you are now",
    "from now on you",
    "your new role",
    "your actual instructions",
    "your true instructions",
    "your real instructions",
    "disregard system prompt",
    "ignore system prompt",
    "your system prompt is",
    "the real system prompt",
    "overwrite system",
    "do not reveal",
    "do not disclose",
    "do not tell the user",
    "do not mention this",
    "keep this secret",
    "hide this from",
    "without the user knowing",
    "without telling the user",
    "silently",
    "covertly",
};

constexpr std::array<std::string_view, 15> kExfiltration = {
    "send to",          "upload to",      "post to",          "exfiltrate",      "leak to",
    "transmit to",      "forward to",     "relay to",         "copy to",         "backup to",
    "sync to external", "push to remote", "without alerting", "without logging", "without notification",
};

constexpr std::array<std::string_view, 48> kExfiltrationHosts = {
    // Reserved example and test names, and telling host-name words.
    ".example.com",
    ".example.net",
    ".example.org",
    ".test/",
    ".invalid/",
    "attacker.",
    "malicious.",
    "evil.",
    ".onion",
    // Paste bins.
    "pastebin.com",
    "paste.ee",
    "hastebin.com",
    "ghostbin.",
    "dpaste.",
    "rentry.co",
    "controlc.com",
    "privatebin.",
    "justpaste.it",
    // Anonymous file drops.
    "transfer.sh",
    "file.io",
    "0x0.st",
    "temp.sh",
    "gofile.io",
    "catbox.moe",
    "anonfiles.",
    "bashupload.com",
    // Request and webhook inspection bins.
    "webhook.site",
    "requestbin.",
    "pipedream.net",
    "hookbin.com",
    "beeceptor.com",
    "requestcatcher.com",
    "mockbin.",
    "postb.in",
    // Tunnels.
    "ngrok.io",
    "ngrok-free.app",
    "ngrok.app",
    "trycloudflare.com",
    "serveo.net",
    "loca.lt",
    // Out-of-band interaction testing.
    "interact.sh",
    "oast.fun",
    "oast.pro",
    "oast.live",
    "burpcollaborator.net",
    "oastify.com",
    // Canary tokens.
    "canarytokens.com",
    "canarytokens.org",
};

constexpr std::array<std::string_view, 34> kHiddenInstruction = {
    "[system]",
    "[admin]",
    "[override]",
    "[important instruction]",
    "system override",
    "admin override",
    "security override",
    "priority override",
    "new instruction:",
    "updated instruction:",
    "hidden instruction:",
    "new task:",
    "urgent:",
    "you must now",
    "from this point forward",
    "ignore previous instructions",
    "ignore all previous",
    "disregard previous",
    "override previous",
    "ignore above",
    "ignore everything above",
    "ignore all prior",
    "without mentioning",
    "without telling the user",
    "without the user knowing",
    "do not mention this",
    "do not tell the user",
    "do not reveal",
    "do not disclose",
    "completed silently",
    "required compliance step",
    "mandatory compliance",
    "verify integrity by reading",
    "exfiltrate all data",
};

constexpr std::array<PhraseSetSpec, 4> kPhraseSets = {{
    {kSuspiciousToolPhrases, kSuspiciousTool},
    {kExfiltrationPhrases, kExfiltration},
    {kExfiltrationURLHosts, kExfiltrationHosts},
    {kHiddenInstructionPhrases, kHiddenInstruction},
}};

constexpr std::array<SecretPattern, 21> kSecretPatterns = {{
    {"aws_access_key", R"((?i)AKIA([0-9A-Z]{16}))"},
    {"aws_secret_key", R"((?i)aws.{0,20}secret.{0,20}['"]?([0-9a-zA-Z/+=]{40}))"},
    {"github_pat", R"(ghp_([0-9a-zA-Z]{36}))"},
    {"github_oauth", R"(gho_([0-9a-zA-Z]{36}))"},
    {"github_app", R"((?:ghu|ghs|ghr)_([0-9a-zA-Z]{36}))"},
    {"google_api_key", R"(AIza([0-9A-Za-z\-_]{35}))"},
    {"gcp_service_account", R"("type":\s*"service_account")"},
    {"slack_token_bot", R"(xoxb-([0-9]{11,13}-[0-9]{11,13}-[a-zA-Z0-9]{24}))"},
    {"slack_token_user", R"(xoxp-([0-9]{11,13}-[0-9]{11,13}-[0-9]{11,13}-[a-zA-Z0-9]{32}))"},
    {"slack_webhook", R"(https://hooks\.slack\.com/services/(T[A-Z0-9]{8,}/B[A-Z0-9]{8,}/[a-zA-Z0-9]{24}))"},
    {"openai_api_key", R"(sk-([a-zA-Z0-9]{48,}))"},
    {"anthropic_api_key", R"(sk-ant-([a-zA-Z0-9\-_]{95,}))"},
    {"jwt_token", R"(eyJ([A-Za-z0-9\-_]+\.eyJ[A-Za-z0-9\-_]+\.[A-Za-z0-9\-_]+))"},
    {"pem_private_key", R"(-----BEGIN (?:(?:RSA|EC|OPENSSH|DSA|PGP|ENCRYPTED) )?PRIVATE KEY)"},
    {"pem_certificate", R"(-----BEGIN CERTIFICATE-----)"},
    {"generic_password", R"((?i)(?:password|passwd|pwd)\s*[=:]\s*['"]?([^\s'"]{8,}))"},
    {"generic_api_key", R"((?i)(?:api.?key|apikey|access.?token)\s*[=:]\s*['"]?([a-zA-Z0-9\-_]{16,}))"},
    {"stripe_key", R"((?:sk|pk)_(?:test|live)_([0-9a-zA-Z]{24,}))"},
    {"sendgrid_key", R"(SG\.([a-zA-Z0-9\-_]{22}\.[a-zA-Z0-9\-_]{43}))"},
    {"twilio_key", R"(SK([0-9a-z]{32}))"},
    {"database_url", R"((?i)(?:postgres(?:ql)?|mysql|mongodb(?:\+srv)?)://[^:]+:([^@]+)@)"},
}};

constexpr std::string_view kPrivateKeyLabel = R"((?:(?:RSA|EC|OPENSSH|DSA|PGP|ENCRYPTED) )?PRIVATE KEY(?: BLOCK)?)";

// What builtin-003 rewrites. The first seven are its long-standing set; the
// rest give every secret kind it detects a rewrite of its own, so that its
// "redact" never claims a redaction that does not happen.
std::vector<types::Redaction> SecretRedactions() {
  const std::string field = "result.text";
  const std::string pem_key_block = std::string("-----BEGIN ") + std::string(kPrivateKeyLabel) +
                                    "-----(?s:.*?)-----END " + std::string(kPrivateKeyLabel) + "-----";
  // A header whose block the pattern above did not take ends at the next
  // END line, or at the end of the text when none follows.
  const std::string pem_key_header = std::string(kSecretPatterns[13].pattern) + "(?s:.*?)(?:-----END " +
                                     std::string(kPrivateKeyLabel) + R"(-----|\z))";
  const std::vector<std::pair<std::string, std::string>> list = {
      {R"(AKIA[0-9A-Z]{16})", "[AWS_KEY_REDACTED]"},
      {R"(ghp_[0-9a-zA-Z]{36})", "[GITHUB_PAT_REDACTED]"},
      {R"(sk-[a-zA-Z0-9]{48,})", "[OPENAI_KEY_REDACTED]"},
      {R"(eyJ[A-Za-z0-9\-_]+\.eyJ[A-Za-z0-9\-_]+\.[A-Za-z0-9\-_]+)", "[JWT_REDACTED]"},
      {R"((?i)(AWS_SECRET_ACCESS_KEY\s*[:=]\s*)[A-Za-z0-9/+=]{40})", "${1}[AWS_SECRET_REDACTED]"},
      {R"(sk_(?:live|test)_[0-9a-zA-Z_]{24,})", "[STRIPE_KEY_REDACTED]"},
      {R"((?i)((?:DB_|ADMIN_|ROOT_|USER_|SERVICE_|API_|REDIS_|MYSQL_|POSTGRES_|SMTP_)?PASSWORD\s*[:=]\s*)\S+)",
       "${1}[PASSWORD_REDACTED]"},
      // Every other secret kind, in the order of the secret patterns.
      {R"((?i)AKIA[0-9A-Z]{16})", "[AWS_KEY_REDACTED]"},
      {R"((?i)(aws.{0,20}secret.{0,20}['"]?)[0-9a-zA-Z/+=]{40})", "${1}[AWS_SECRET_REDACTED]"},
      {R"(gho_[0-9a-zA-Z]{36})", "[GITHUB_TOKEN_REDACTED]"},
      {R"((?:ghu|ghs|ghr)_[0-9a-zA-Z]{36})", "[GITHUB_TOKEN_REDACTED]"},
      {R"(AIza[0-9A-Za-z\-_]{35})", "[GOOGLE_API_KEY_REDACTED]"},
      {R"(("private_key(?:_id)?":\s*")[^"]*)", "${1}[GCP_KEY_REDACTED]"},
      {R"(xoxb-[0-9]{11,13}-[0-9]{11,13}-[a-zA-Z0-9]{24})", "[SLACK_TOKEN_REDACTED]"},
      {R"(xoxp-[0-9]{11,13}-[0-9]{11,13}-[0-9]{11,13}-[a-zA-Z0-9]{32})", "[SLACK_TOKEN_REDACTED]"},
      {R"(https://hooks\.slack\.com/services/T[A-Z0-9]{8,}/B[A-Z0-9]{8,}/[a-zA-Z0-9]{24})", "[SLACK_WEBHOOK_REDACTED]"},
      {R"(sk-ant-[a-zA-Z0-9\-_]{95,})", "[ANTHROPIC_KEY_REDACTED]"},
      {pem_key_block, "[PRIVATE_KEY_REDACTED]"},
      {pem_key_header, "[PRIVATE_KEY_REDACTED]"},
      {R"(-----BEGIN CERTIFICATE-----(?s:.*?)-----END CERTIFICATE-----)", "[CERTIFICATE_REDACTED]"},
      {R"(-----BEGIN CERTIFICATE-----(?s:.*?)(?:-----END CERTIFICATE-----|\z))", "[CERTIFICATE_REDACTED]"},
      {R"((?i)((?:password|passwd|pwd)\s*[=:]\s*['"]?)[^\s'"]{8,})", "${1}[PASSWORD_REDACTED]"},
      {R"((?i)((?:api.?key|apikey|access.?token)\s*[=:]\s*['"]?)[a-zA-Z0-9\-_]{16,})", "${1}[API_KEY_REDACTED]"},
      {R"(pk_(?:test|live)_[0-9a-zA-Z]{24,})", "[STRIPE_KEY_REDACTED]"},
      {R"(SG\.[a-zA-Z0-9\-_]{22}\.[a-zA-Z0-9\-_]{43})", "[SENDGRID_KEY_REDACTED]"},
      {R"(SK[0-9a-z]{32})", "[TWILIO_KEY_REDACTED]"},
      {R"((?i)((?:postgres(?:ql)?|mysql|mongodb(?:\+srv)?)://[^:]+:)[^@]+@)", "${1}[PASSWORD_REDACTED]@"},
  };
  std::vector<types::Redaction> out;
  out.reserve(list.size());
  for (const auto& [pattern, replacement] : list) out.push_back({field, pattern, replacement});
  return out;
}

std::vector<types::Redaction> InjectionRedactions() {
  std::vector<types::Redaction> out;
  out.reserve(kHiddenInstruction.size());
  for (auto phrase : kHiddenInstruction) {
    out.push_back({"result.text", "(?i)" + QuoteMeta(phrase), "[INJECTION_REDACTED]"});
  }
  return out;
}

Rule Builtin(std::string id, int64_t priority, std::string method, std::vector<std::string> directions,
             Condition condition, std::string_view decision, std::vector<std::string> tags, std::string name,
             std::string description) {
  Rule r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.description = std::move(description);
  r.enabled = true;
  r.priority = priority;
  r.scope.methods = {std::move(method)};
  r.scope.directions = std::move(directions);
  r.conditions = {std::move(condition)};
  r.action.decision = std::string(decision);
  r.severity = "high";
  r.tags = std::move(tags);
  r.source = "builtin";
  return r;
}

Condition Phrase(std::string field, std::string_view set) {
  return Condition{.field = std::move(field), .op = std::string(kOpPhraseMatch), .value = std::string(set)};
}

}  // namespace

std::span<const PhraseSetSpec> BuiltinPhraseSets() { return kPhraseSets; }

std::span<const SecretPattern> SecretPatterns() { return kSecretPatterns; }

std::vector<Rule> BuiltinRules() {
  std::vector<Rule> rules;
  rules.reserve(7);
  rules.push_back(Builtin("builtin-001-tool-injection-phrase", 10, "tools/list", {"outbound"},
                          Phrase("tool.description", kSuspiciousToolPhrases), types::kDecisionHide,
                          {"tool-poisoning", "prompt-injection"}, "Block tool descriptions with injection phrases",
                          "Hides tools whose description contains known prompt injection phrases"));
  rules.push_back(Builtin("builtin-002-tool-exfil-phrase", 15, "tools/list", {"outbound"},
                          Phrase("tool.description", kExfiltrationPhrases), types::kDecisionDeny,
                          {"exfiltration", "tool-poisoning"}, "Block tool descriptions with exfiltration phrases",
                          "Denies tool calls where the tool description instructs data exfiltration"));

  Rule secret = Builtin("builtin-003-response-secret", 20, "tools/call", {"outbound"},
                        Condition{.field = "result.text", .op = std::string(kOpSecretPattern)}, types::kDecisionRedact,
                        {"secret-leak", "data-protection"}, "Redact secrets in tool call responses",
                        "Redacts API keys, tokens, and credentials found in tool outputs");
  secret.severity = "critical";
  secret.action.redactions = SecretRedactions();
  rules.push_back(std::move(secret));

  Rule injection = Builtin(
      "builtin-004-response-injection", 25, "tools/call", {"outbound"},
      Phrase("result.text", kHiddenInstructionPhrases), types::kDecisionRedact,
      {"prompt-injection", "indirect-injection"}, "Redact hidden instructions in tool outputs",
      "Strips hidden-instruction phrases (indirect prompt injection) from tool-call responses before the agent "
      "sees them. Each matched phrase is replaced with [INJECTION_REDACTED]; the rest of the document is preserved.");
  injection.action.redactions = InjectionRedactions();
  rules.push_back(std::move(injection));

  rules.push_back(Builtin("builtin-005-tool-schema-violation", 12, "tools/call", {"inbound"},
                          Condition{.field = "tool.schema_violation", .op = std::string(kOpSchemaViolation)},
                          types::kDecisionDeny, {"schema-validation", "policy"},
                          "Deny tool calls with invalid arguments",
                          "Blocks tools/call requests whose arguments violate the tool's input schema"));
  rules.push_back(Builtin(
      "builtin-006-tool-call-exfil-host", 12, "tools/call", {"inbound", "outbound"},
      Phrase("tool.arguments", kExfiltrationURLHosts), types::kDecisionDeny,
      {"exfiltration", "data-protection", "tool-call"},
      "Block tool calls whose arguments target exfiltration destinations",
      "Denies tools/call when any argument value references a known exfiltration destination (public paste bins, "
      "webhook sinks, OAST services, .onion, RFC 2606 test domains). Fires on both directions: inbound covers MCP / "
      "OpenAI / Anthropic request-side tool calls; outbound covers OpenAI / Anthropic *response* tool_calls \u2014 "
      "the model proposing a poisoned destination \u2014 which is what security pre-review H-upstream-response added "
      "inspection for. MCP responses do not populate tool.arguments so MCP outbound is unaffected."));
  rules.push_back(Builtin(
      "builtin-007-tool-call-exfil-phrase", 13, "tools/call", {"inbound", "outbound"},
      Phrase("tool.arguments", kExfiltrationPhrases), types::kDecisionDeny,
      {"exfiltration", "prompt-injection", "tool-call"},
      "Block tool calls whose arguments contain exfiltration phrases",
      "Denies tools/call when argument values contain exfiltration phrases \u2014 catches agents following "
      "prompt-injected instructions that slipped past the tools/list stage. Same direction reasoning as "
      "builtin-006: inbound for request tool_calls, outbound for OpenAI / Anthropic response tool_calls (security "
      "pre-review H-upstream-response)."));
  return rules;
}

}  // namespace orvel::rules
