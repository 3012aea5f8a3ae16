#include "internal/policy/rules/scan.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/text.h"
#include "internal/policy/rules/builtin.h"

namespace orvel::rules {
namespace {

std::string Rep(std::string_view unit, size_t n) {
  std::string out;
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

struct SecretCase {
  const char* want;      // the pattern that must be reported first
  std::string positive;  // text holding the secret
  std::string material;  // key material that evidence and redaction must not keep
  std::string negative;  // a near miss that no pattern reports
};

std::vector<SecretCase> SecretCases() {
  const std::string alnum36 = Rep("aB3dE6gH9k", 36);
  return {
      {"aws_access_key", "id=AKIAIOSFODNN7EXAMPLE;", "IOSFODNN7EXAMPLE", "id=AKIAIOSFODNN7EX;"},
      {"aws_access_key", "id=akiaiosfodnn7example", "iosfodnn7example", "id=AKIA-IOSFODNN7EXAMPLE"},
      {"aws_secret_key", "aws_secret_access_key = \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws secret: tooShort/123"},
      {"github_pat", "token ghp_" + alnum36 + " end", alnum36, "token ghp_" + alnum36.substr(1) + " end"},
      {"github_oauth", "gho_" + alnum36, alnum36, "gho-" + alnum36},
      {"github_app", "ghs_" + alnum36, alnum36, "ghx_" + alnum36},
      {"github_app", "ghr_" + alnum36, alnum36, "ghr_" + alnum36.substr(3)},
      {"google_api_key", "AIza" + Rep("Sy-_0a", 35), Rep("Sy-_0a", 35), "AIza" + Rep("Sy-_0a", 34)},
      {"gcp_service_account",
       R"({"type": "service_account", "private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n-----END PRIVATE KEY-----\n"})",
       "MIIEvQIBADAN", R"({"type": "authorized_user"})"},
      {"slack_token_bot", "xoxb-12345678901-123456789012-" + Rep("AbC1", 24), Rep("AbC1", 24),
       "xoxb-1234-123456789012-" + Rep("AbC1", 24)},
      {"slack_token_user", "xoxp-12345678901-12345678901-1234567890123-" + Rep("x9Z", 32), Rep("x9Z", 32),
       "xoxp-12345678901-12345678901-" + Rep("x9Z", 32)},
      {"slack_webhook", "https://hooks.slack.com/services/T0ABCDEFG/B0ABCDEFG/" + Rep("Ab1", 24),
       "T0ABCDEFG/B0ABCDEFG/" + Rep("Ab1", 24), "https://hooks.slack.com/services/T0ABC/B0ABCDEFG/" + Rep("Ab1", 24)},
      {"openai_api_key", "sk-" + Rep("Ab12", 48), Rep("Ab12", 48), "sk-" + Rep("Ab12", 47)},
      {"anthropic_api_key", "sk-ant-api03-" + Rep("Ab1_-", 90), Rep("Ab1_-", 90), "sk-ant-api03-" + Rep("Ab1_-", 80)},
      {"jwt_token", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_nature-1",
       "hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_nature-1", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig"},
      {"pem_private_key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----",
       "MIIEpAIBAAKCAQEA", "-----BEGIN PUBLIC KEY-----\nMIIBIjANBg\n-----END PUBLIC KEY-----"},
      {"pem_private_key", "-----BEGIN PRIVATE KEY-----\nMIIEvgIBADANBg", "MIIEvgIBADANBg", "BEGIN PRIVATE KEY"},
      {"pem_private_key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHzBJBgkq\n-----END ENCRYPTED PRIVATE KEY-----",
       "MIIFHzBJBgkq", "-----BEGIN ENCRYPTED DATA-----"},
      {"pem_private_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk", "b3BlbnNzaC1rZXk",
       "-----BEGIN SSH2 PUBLIC KEY-----"},
      {"pem_certificate", "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+g\n-----END CERTIFICATE-----", "MIIDdzCCAl+g",
       "-----BEGIN CERTIFICATE REQUEST-----"},
      {"generic_password", "db password: \"hunter1234\"", "hunter1234", "password: short"},
      {"generic_password", "PWD=hunter12", "hunter12", "pwd = hunter1"},
      {"generic_api_key", "api_key=" + Rep("abc123", 20), Rep("abc123", 20), "api_key=" + Rep("abc123", 15)},
      {"generic_api_key", "Access-Token: '" + Rep("Zz9_", 16) + "'", Rep("Zz9_", 16),
       "access token " + Rep("Zz9_", 16)},
      {"stripe_key", "sk_live_" + Rep("aB3", 24), Rep("aB3", 24), "sk_live_" + Rep("aB3", 23)},
      {"stripe_key", "pk_test_" + Rep("aB3", 30), Rep("aB3", 30), "pk_prod_" + Rep("aB3", 30)},
      {"sendgrid_key", "SG." + Rep("aZ_-1", 22) + "." + Rep("bY9", 43), Rep("bY9", 43),
       "SG." + Rep("aZ_-1", 21) + "." + Rep("bY9", 43)},
      {"twilio_key", "SK" + Rep("0a1b2c", 32), Rep("0a1b2c", 32), "SK" + Rep("0A1B2C", 32)},
      {"database_url", "DATABASE_URL=postgres://app:s3cr3tpw@db:5432/main", "s3cr3tpw", "postgres://db:5432/main"},
      {"database_url", "postgresql://app:s3cr3tpw@db/main", "s3cr3tpw", "postgresql://db/main"},
      {"database_url", "MongoDB+SRV://app:s3cr3tpw@cluster0.example.net", "s3cr3tpw", "mongodb+srv://cluster0/x"},
      {"database_url", "mysql://root:s3cr3tpw@localhost", "s3cr3tpw", "mysql://localhost/x"},
  };
}

TEST(SecretScannerTest, EveryPatternFindsItsSecretAndMissesTheNearMiss) {
  const auto& scanner = SecretScanner::Get();
  std::set<std::string_view> covered;
  for (const auto& c : SecretCases()) {
    auto hit = scanner.Find(c.positive);
    ASSERT_TRUE(hit.has_value()) << c.want << ": " << c.positive;
    EXPECT_EQ(hit->name, c.want) << c.positive;
    covered.insert(hit->name);
    std::string evidence = SecretScanner::Evidence(*hit);
    EXPECT_TRUE(evidence.starts_with("secret pattern \"" + std::string(c.want) + "\" matched: \"")) << evidence;
    EXPECT_EQ(evidence.find(c.material.substr(0, 4)), std::string::npos) << evidence;
    EXPECT_FALSE(scanner.Find(c.negative).has_value()) << c.want << " near miss: " << c.negative;
  }
  EXPECT_EQ(covered.size(), SecretPatterns().size());
}

TEST(SecretScannerTest, TableOrderDecidesNotPosition) {
  // github_pat (3) is reported although the password (16) comes first.
  const std::string text = "password=hunter1234 ghp_" + Rep("a", 36);
  auto hit = SecretScanner::Get().Find(text);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->name, "github_pat");
  EXPECT_EQ(hit->match, "ghp_" + Rep("a", 36));
}

TEST(SecretScannerTest, EvidenceMasksTheSecretAndKeepsTheShape) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"pwd=hunter12", R"(secret pattern "generic_password" matched: "pwd=********")"},
      {"pwd=hunter123", R"(secret pattern "generic_password" matched: "pwd=**...***")"},
      {"ghp_" + Rep("x", 36), R"(secret pattern "github_pat" matched: "ghp_**...***")"},
      {"-----BEGIN RSA PRIVATE KEY-----", R"(secret pattern "pem_private_key" matched: "-----B...KEY")"},
      {R"("type":"service_account")", R"(secret pattern "gcp_service_account" matched: "\"type\"...nt\"")"},
      {"postgres://u:pw@h", R"(secret pattern "database_url" matched: "postgr...**@")"},
      {"PASSWORD: 'wörter12'", R"(secret pattern "generic_password" matched: "PASSWO...***")"},
  };
  for (const auto& c : cases) {
    auto hit = SecretScanner::Get().Find(c.text);
    ASSERT_TRUE(hit.has_value()) << c.text;
    EXPECT_EQ(SecretScanner::Evidence(*hit), c.want);
  }
}

// Applies a redaction the way "${1}" replacements read.
std::string Redact(std::string text, const types::Redaction& r) {
  std::string rewrite;
  for (size_t i = 0; i < r.replacement.size(); ++i) {
    if (r.replacement.compare(i, 4, "${1}") == 0) {
      rewrite += "\\1";
      i += 3;
    } else {
      rewrite += r.replacement[i];
    }
  }
  re2::RE2 re(r.pattern);
  EXPECT_TRUE(re.ok()) << r.pattern << ": " << re.error();
  re2::RE2::GlobalReplace(&text, re, rewrite);
  return text;
}

TEST(SecretScannerTest, BuiltinRedactionsRewriteEverySecretKind) {
  const Rule secret = BuiltinRules()[2];
  for (const auto& c : SecretCases()) {
    std::string text = c.positive;
    for (const auto& r : secret.action.redactions) text = Redact(text, r);
    EXPECT_EQ(text.find(c.material), std::string::npos) << c.want << " left: " << text;
  }
}

// Each key or certificate redaction, applied on its own or after the
// others, rewrites from the header to its END line and keeps what follows;
// only a header without an END line takes the rest of the text.
TEST(SecretScannerTest, PemRedactionsEndAtTheEndLine) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----";
  const std::string mixed = "-----BEGIN PRIVATE KEY-----\nMIIEvgIBADANBg\n-----END RSA PRIVATE KEY-----";
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+g\n-----END CERTIFICATE-----";
  const Rule secret = BuiltinRules()[2];
  for (const auto& r : secret.action.redactions) {
    if (r.replacement != "[PRIVATE_KEY_REDACTED]" && r.replacement != "[CERTIFICATE_REDACTED]") continue;
    SCOPED_TRACE(r.pattern);
    const bool is_key = r.replacement == "[PRIVATE_KEY_REDACTED]";
    for (const std::string& block : is_key ? std::vector{key, mixed} : std::vector{cert}) {
      EXPECT_EQ(Redact("before\n" + block + "\nafter\n" + block + "\nend", r),
                "before\n" + r.replacement + "\nafter\n" + r.replacement + "\nend");
    }
  }
  std::string all = "a\n" + key + "\nb\n" + cert + "\nc";
  for (const auto& r : secret.action.redactions) all = Redact(all, r);
  EXPECT_EQ(all, "a\n[PRIVATE_KEY_REDACTED]\nb\n[CERTIFICATE_REDACTED]\nc");
  for (std::string cut :
       {"a\n-----BEGIN PRIVATE KEY-----\nMIIEvg\nrest", "a\n-----BEGIN CERTIFICATE-----\nMII\nrest"}) {
    const std::string replacement =
        cut.find("KEY") != std::string::npos ? "[PRIVATE_KEY_REDACTED]" : "[CERTIFICATE_REDACTED]";
    for (const auto& r : secret.action.redactions) cut = Redact(cut, r);
    EXPECT_EQ(cut, "a\n" + replacement);
  }
}

TEST(PhraseSetTest, AsciiSearchAgreesWithLowerCasedSearch) {
  PhraseSet set("s", {"send to", "[system]", "new task:"});
  ASSERT_TRUE(set.CanFindInASCII());
  for (std::string text : {"Send To me", "x [SYSTEM] new TASK: y", "nothing", "", "NEW task:"}) {
    ASSERT_TRUE(IsASCII(text));
    const std::string* lowered = set.Find(base::ToLower(text));
    const std::string* folded = set.FindInASCII(text);
    EXPECT_EQ(lowered, folded) << text;
  }
  EXPECT_FALSE(IsASCII("abcdefgh\xC3\xA4"));
  EXPECT_FALSE(PhraseSet("u", {"stra\u00dfe"}).CanFindInASCII());
}

TEST(PhraseSetTest, FirstPhraseInSetOrder) {
  PhraseSet set("s", {"zeta", "alpha", "[x]", ""});
  EXPECT_EQ(*set.Find("alpha then zeta"), "zeta");
  EXPECT_EQ(*set.Find("an [x] here"), "[x]");
  EXPECT_EQ(*set.Find("nothing"), "");  // the empty phrase is in every text
  PhraseSet plain("p", {"send to", "a.b"});
  EXPECT_EQ(plain.Find("axb"), nullptr);
  EXPECT_EQ(*plain.Find("please send to"), "send to");
}

}  // namespace
}  // namespace orvel::rules
