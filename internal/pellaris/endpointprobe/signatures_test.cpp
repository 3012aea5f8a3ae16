#include "internal/pellaris/endpointprobe/signatures.h"

#include <gtest/gtest.h>

namespace orvel::endpointprobe {
namespace {

using Signals = std::vector<std::string>;

TEST(SignaturesTest, TablesAsShipped) {
  EXPECT_EQ(ProcessSignatures().size(), 41u);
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

// Command lines as the scanner reads them (arguments joined by blanks): the
// Continue assistant where it puts its name, and the everyday programs that
// hold the word "continue" (once all listed as the assistant).
TEST(ClassifyProcessTest, ContinueIsFoundWhereItPutsItsName) {
  struct Case {
    std::string exe, cmd;
    bool want;
  };
  const Case cases[] = {
      // The editor extension's language server, its JetBrains binary, the
      // command-line tool, a script of that name and the binary itself.
      {"node",
       "/home/u/.vscode-server/bin/0ee08df/node /home/u/.vscode/extensions/continue.continue-0.8.66-linux-x64/out/"
       "index.js --stdio",
       true},
      {"continue-binary",
       "/home/u/.local/share/JetBrains/IntelliJIdea2024.1/continue-intellij-extension/core/linux-x64/continue-binary",
       true},
      {"node", "node /usr/lib/node_modules/@continuedev/cli/dist/cn.js --config ~/.continue/config.yaml", true},
      {"python3", "/usr/bin/python3 /home/u/.local/bin/continue --headless", true},
      {"node", "node ./continue serve", true},
      {"continue", "CONTINUE", true},
      {"continue", "", true},
      // The word as an option, an argument or inside a file name.
      {"git", "git rebase --continue", false},
      {"git", "/usr/lib/git-core/git cherry-pick --continue", false},
      {"wget", "wget --continue https://example.org/debian-12.iso", false},
      {"less", "less /var/log/continue-install.log", false},
      {"gdb", "gdb -batch -ex run -ex continue --args ./a.out", false},
      {"vim", "vim /home/u/notes/how-to-continue.md", false},
      {"sh", "sh /tmp/continue.sh", false},
      {"tail", "tail -f /home/u/.continue/logs/core.log", false},
      {"bash", "bash -c git merge --continue && make", false},
      {"python3", "python3 -m pip install --prefix=/opt/continue requests", false},
      {"pip", "pip install --prefix /opt/continue requests", false},
      {"python3", "python3 -m pip install --prefix /opt/continue requests", false},
      {"ls", "ls /srv/continue", false},
      {"git", "git clone https://github.com/continuedev/continue", false},
      {"npm", "npm install -g @continuedev/cli", true},  // its package name
      {"node", "node /usr/bin/npx -y @continuedev/cli", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe + " | " + c.cmd);
    EXPECT_EQ(ClassifyProcess(c.exe, c.cmd, "bash"), c.want ? Signals{"continue"} : Signals{});
  }
}

// The other tools named in command lines: where real installs run them
// (their programs, scripts run by an interpreter, packages run by npx, uvx
// and the like), and where the name is only an argument of another program.
TEST(ClassifyProcessTest, ToolsAreFoundWhereTheyAreRun) {
  struct Case {
    std::string exe, cmd;
    Signals want;
  };
  const Case cases[] = {
      // Claude Code: its package installed, run from a copy of its sources,
      // its Homebrew cask.
      {"node", "node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js --resume", {"claude-code"}},
      {"node", "node /home/u/src/claude-code/cli.js", {"claude-code"}},
      {"claude", "/opt/homebrew/Caskroom/claude-code/1.0.98/claude", {"claude-desktop", "claude-cli", "claude-code"}},
      {"npx", "npx @anthropic-ai/claude-code", {"claude-code"}},
      {"vim", "vim /home/u/src/claude-code/README.md", {}},
      {"git", "git clone https://github.com/anthropic-ai/claude-code", {}},
      {"ls", "ls -l /home/u/src/claude-code/", {}},
      // Codex: its package, its native binary inside it, its sources' folder
      // for the command-line tool.
      {"node", "node /usr/local/lib/node_modules/@openai/codex/bin/codex.js exec", {"codex-cli"}},
      {"codex",
       "/usr/local/lib/node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/codex/codex",
       {"codex-cli", "codex-desktop"}},
      {"node", "node /home/u/src/openai/codex/codex-cli/bin/codex.js", {"codex-cli"}},
      {"codex-cli", "/usr/local/bin/codex-cli", {"codex-cli"}},
      {"node", "npm exec @openai/codex", {"codex-cli"}},
      {"git", "git clone https://github.com/openai/codex", {}},
      {"git", "git clone https://github.com/u/codex-cli", {}},
      {"grep", "grep -rn codex-cli /home/u/notes", {}},
      {"firefox", "firefox https://github.com/openai/codex/releases", {}},
      // GitHub Copilot in the terminal: the gh extension's binary, the npm
      // tool; not installing or fetching them.
      {"gh-copilot", "/home/u/.local/share/gh/extensions/gh-copilot/gh-copilot suggest", {"github-copilot-cli"}},
      {"node", "node /usr/lib/node_modules/@githubnext/github-copilot-cli/cli.js", {"github-copilot-cli"}},
      {"gh", "gh extension install github/gh-copilot", {}},
      {"git", "git clone https://github.com/githubnext/github-copilot-cli", {}},
      // MCP servers: as npx, uvx, pipx, uv and the interpreters run them,
      // or their own programs.
      {"node", "npx -y @modelcontextprotocol/mcp-server-filesystem /home/u", {"mcp-server"}},
      {"node",
       "node /home/u/.npm/_npx/6913fdfd1ea7a741/node_modules/.bin/mcp-server-filesystem /home/u",
       {"mcp-server"}},
      {"node", "node /usr/bin/npx -y mcp-server-kubernetes", {"mcp-server"}},
      {"uvx", "/usr/bin/uvx mcp-server-fetch", {"mcp-server"}},
      {"uv", "uv tool run mcp-server-git --repository .", {"mcp-server"}},
      {"pipx", "/usr/bin/python3 /usr/bin/pipx run mcp-server-time", {"mcp-server"}},
      {"python3",
       "/home/u/.cache/uv/archive-v0/k2/bin/python /home/u/.cache/uv/archive-v0/k2/bin/mcp-server-fetch",
       {"mcp-server"}},
      {"python3.12", "python3.12 /home/u/venv/bin/mcp-server-sqlite --db-path /tmp/x.db", {"mcp-server"}},
      {"node", "node /home/u/mcp-server-weather/build/index.js", {"mcp-server"}},
      {"mcp-server-git", "/home/u/.local/bin/mcp-server-git", {"mcp-server"}},
      {"bash", "bash -c npx -y mcp-server-memory", {"mcp-server"}},
      {"grep", "grep -r mcp-server- notes/", {}},
      {"npm", "npm install mcp-server-kubernetes", {}},
      {"uv", "uv tool install mcp-server-git", {}},
      {"node", "node /home/u/x/github-mcp-server-proxy.js", {}},
      {"vim", "vim /home/u/mcp-server-weather/src/index.ts", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe + " | " + c.cmd);
    EXPECT_EQ(ClassifyProcess(c.exe, c.cmd, "bash"), c.want);
    EXPECT_EQ(IsInterestingProcess(c.exe, c.cmd, "bash"), !c.want.empty());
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
