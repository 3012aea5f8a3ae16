#include "internal/pellaris/endpointprobe/signatures.h"

#include <gtest/gtest.h>

namespace orvel::endpointprobe {
namespace {

using Signals = std::vector<std::string>;

TEST(SignaturesTest, TablesAsShipped) {
  EXPECT_EQ(ProcessSignatures().size(), 37u);
  EXPECT_EQ(LLMProviderHosts().size(), 15u);
  for (std::string_view h : LLMProviderHosts()) EXPECT_EQ(MatchLLMHost(h), h) << h;
}

TEST(ClassifyProcessTest, Table) {
  struct Case {
    std::string exe, cmd, parent;
    Signals want;
  };
  const Case cases[] = {
      {"claude", "", "", {"claude-desktop", "claude-cli"}},
      {"Claude", "", "", {"claude-desktop", "claude-cli"}},
      {"CLAUDE", "", "", {"claude-desktop", "claude-cli"}},
      {"codex", "", "", {"codex-cli", "codex-desktop"}},
      {"CODEX", "", "", {"codex-cli", "codex-desktop"}},
      {"Cursor", "Cursor --CURSOR-MCP", "", {"cursor", "cursor-mcp"}},
      {"cursor helper", "", "", {}},
      {"Cursor Helper (GPU)", "", "", {"cursor-helper"}},
      {"bash", "", "Cursor", {"cursor-child"}},
      {"bash", "", "MyCursorApp", {"cursor-child"}},
      {"bash", "", "cursor", {}},
      {"node", "/usr/bin/node ext/CONTINUE/server.js", "", {"continue"}},
      {"node", "npx -y @modelcontextprotocol/mcp-server-filesystem", "", {"mcp-server"}},
      {"My LM Studio App", "", "", {"lmstudio"}},
      {"lm studio", "", "", {}},
      {"node", "node /lib/node_modules/@anthropic-ai/claude-code/cli.js", "", {"claude-code"}},
      {"node", "node /x/@OPENAI/CODEX/bin", "", {"codex-cli"}},
      {"llama-server", "", "", {"llama-cpp"}},
      {"bash", "bash -l", "sshd", {}},
      {"", "", "", {}},
      {"OLLAMA", "", "", {"ollama"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe + " | " + c.cmd + " | " + c.parent);
    EXPECT_EQ(ClassifyProcess(c.exe, c.cmd, c.parent), c.want);
    EXPECT_EQ(IsInterestingProcess(c.exe, c.cmd, c.parent), !c.want.empty());
  }
}

TEST(MatchLLMHostTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"API.ANTHROPIC.COM.", "api.anthropic.com"},
      {"api.anthropic.com..", ""},
      {"api.openai.com", "api.openai.com"},
      {"myres.openai.azure.com", ".openai.azure.com"},
      {"openai.azure.com", ".openai.azure.com"},
      {"evilopenai.azure.com", ""},
      {"bedrock-runtime.us-east-1.amazonaws.com", "bedrock-runtime.amazonaws.com"},
      {"bedrock.eu-west-1.amazonaws.com", "bedrock.amazonaws.com"},
      {"bedrock-runtime.example.com", ""},
      {"bedrock.notamazonaws.com", ""},
      {"api.x.ai", "api.x.ai"},
      {"example.com", ""},
      {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(MatchLLMHost(host), want) << host;
}

TEST(MatchLocalLLMTest, Table) {
  EXPECT_EQ(MatchLocalLLM("LOCALHOST", 11434), "ollama");
  EXPECT_EQ(MatchLocalLLM("127.0.0.1", 11434), "ollama");
  EXPECT_EQ(MatchLocalLLM("127.0.0.1", 1234), "lmstudio");
  EXPECT_EQ(MatchLocalLLM("127.0.0.1", 8000), "vllm");
  EXPECT_EQ(MatchLocalLLM("127.0.0.1", 9999), "");
  EXPECT_EQ(MatchLocalLLM("::1", 11434), "");
  EXPECT_EQ(MatchLocalLLM("localhost.", 11434), "");
}

}  // namespace
}  // namespace orvel::endpointprobe
