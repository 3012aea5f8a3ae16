#include "internal/pellaris/endpointprobe/mask.h"

#include <gtest/gtest.h>

namespace orvel::endpointprobe {
namespace {

TEST(MaskCommandLineTest, Table) {
  const std::string openai = "sk-" + std::string(48, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"aider --api-key sk-abc123def", "aider --api-key [REDACTED]"},
      {"aider --api-key=sk-abc123def --model x", "aider --api-key=[REDACTED] --model x"},
      {"tool --auth-token abc --openai-key xyz", "tool --auth-token [REDACTED] --openai-key [REDACTED]"},
      {"env GITHUB_TOKEN=ghs_1234 node x", "env GITHUB_TOKEN=[REDACTED] node x"},
      {"env OPENAI_API_KEY=" + openai + " codex", "env OPENAI_API_KEY=[REDACTED] codex"},
      {"run " + openai, "run [OPENAI_KEY_REDACTED]"},
      {"claude sk-ant-api03-AbCdEf_123456789012", "claude [KEY_REDACTED]"},
      {"psql DB_PASSWORD=hunter2", "psql DB_PASSWORD=[REDACTED]"},
      {"curl https://h/x?token=abc&y=1", "curl https://h/x?token=[REDACTED]"},
      // No secret: unchanged.
      {"node server.js --max-tokens 100 --keyboard us", "node server.js --max-tokens 100 --keyboard us"},
      {"MONKEY=1 sleep 5", "MONKEY=1 sleep 5"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskCommandLine(in), want) << in;
}

}  // namespace
}  // namespace orvel::endpointprobe
