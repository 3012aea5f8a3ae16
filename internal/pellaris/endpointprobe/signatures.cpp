#include "internal/pellaris/endpointprobe/signatures.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/text.h"

namespace orvel::endpointprobe {
namespace {

using K = ProcessSignature::Kind;

constexpr ProcessSignature kSignatures[] = {
    {K::kExact, "Cursor", "cursor", "exe"},
    {K::kContains, "Cursor Helper", "cursor-helper", "exe"},
    {K::kContains, "cursor-mcp", "cursor-mcp", "cmd"},
    {K::kContains, "Cursor", "cursor-child", "parent"},
    {K::kExact, "Claude", "claude-desktop", "exe"},
    {K::kContains, "Claude.app/", "claude-desktop", "cmd"},
    {K::kExact, "claude", "claude-cli", "exe"},
    {K::kContains, "@anthropic-ai/claude-code", "claude-code", "cmd"},
    // The package's folder or a copy of its source, where a program is run
    // from it; not a repository's address or a file of its sources handed to
    // an editor.
    {K::kProgramPath, "anthropic-ai/claude-code", "claude-code", "cmd"},
    {K::kProgramPath, "/claude-code/", "claude-code", "cmd"},
    {K::kExact, "codex", "codex-cli", "exe"},
    {K::kProgramPath, "codex-cli", "codex-cli", "cmd"},
    {K::kContains, "@openai/codex", "codex-cli", "cmd"},
    {K::kProgramPath, "openai/codex", "codex-cli", "cmd"},
    {K::kExact, "Codex", "codex-desktop", "exe"},
    {K::kContains, "Codex.app/", "codex-desktop", "cmd"},
    {K::kExact, "ChatGPT", "chatgpt-desktop", "exe"},
    {K::kExact, "ChatGPTHelper", "chatgpt-desktop", "exe"},
    {K::kContains, "ChatGPT.app/", "chatgpt-desktop", "cmd"},
    {K::kExact, "Gemini", "gemini-desktop", "exe"},
    {K::kExact, "GeminiAppLauncher", "gemini-desktop", "exe"},
    {K::kContains, "Gemini.app/", "gemini-desktop", "cmd"},
    {K::kContains, "com.google.GeminiMacOS", "gemini-desktop", "cmd"},
    {K::kExact, "ollama", "ollama", "exe"},
    // The Continue assistant: its binaries and scripts, the editor
    // extension's folder ("continue.continue-1.2.3-linux-x64") and its
    // packages ("@continuedev/cli"). The word alone is an option of git,
    // wget and gdb, and part of many file names; its makers' name without
    // the "@" of a package scope is part of their repositories' addresses.
    {K::kExact, "continue", "continue", "exe"},
    {K::kProgram, "continue", "continue", "cmd"},
    {K::kProgram, "continue-binary", "continue", "cmd"},
    {K::kContains, "continue.continue-", "continue", "cmd"},
    {K::kContains, "@continuedev/", "continue", "cmd"},
    {K::kExact, "aider", "aider", "exe"},
    {K::kExact, "M365Copilot", "copilot-windows", "exe"},
    {K::kExact, "Copilot", "copilot-windows", "exe"},
    {K::kContains, "Microsoft.Copilot_", "copilot-windows", "cmd"},
    {K::kContains, "MicrosoftOfficeHub_", "copilot-windows", "cmd"},
    {K::kContains, "@github/copilot", "github-copilot-cli", "cmd"},
    {K::kProgramPath, "github-copilot-cli", "github-copilot-cli", "cmd"},
    {K::kProgramPath, "gh-copilot", "github-copilot-cli", "cmd"},
    {K::kContains, "github.copilot", "github-copilot-vscode", "cmd"},
    // An MCP server's program or package ("mcp-server-fetch" run by uvx), not
    // the word searched for or written about.
    {K::kProgramPath, "mcp-server-", "mcp-server", "cmd"},
    {K::kContains, "LM Studio", "lmstudio", "exe"},
    {K::kExact, "llama-server", "llama-cpp", "exe"},
};
constexpr size_t kSignatureCount = std::size(kSignatures);

constexpr std::string_view kProviderHosts[] = {
    "api.anthropic.com",                  // Anthropic
    "api.openai.com",                     // OpenAI
    ".openai.azure.com",                  // Azure OpenAI resources
    "generativelanguage.googleapis.com",  // Google Gemini
    "aiplatform.googleapis.com",          // Google Vertex AI
    "api.cohere.ai",                      // Cohere
    "api.cohere.com",                     // Cohere
    "api.mistral.ai",                     // Mistral AI
    "api.deepinfra.com",                  // DeepInfra
    "api.together.xyz",                   // Together AI
    "api.groq.com",                       // Groq
    "api.replicate.com",                  // Replicate
    "api.fireworks.ai",                   // Fireworks AI
    "api.perplexity.ai",                  // Perplexity
    "api.x.ai",                           // xAI
};

// Amazon Bedrock: the runtime service, then the control service.
constexpr std::string_view kBedrockPrefixes[] = {"bedrock-runtime.", "bedrock."};
constexpr std::string_view kAWSDomain = "amazonaws.com";

struct LocalServer {
  std::string_view host;
  int32_t port;
  std::string_view name;
};

constexpr LocalServer kLocalServers[] = {
    {"127.0.0.1", 11434, "ollama"},
    {"localhost", 11434, "ollama"},
    {"127.0.0.1", 1234, "lmstudio"},
    {"127.0.0.1", 8000, "vllm"},
};

// The value each "cmd" row is compared with: lower-cased once.
const std::array<std::string, kSignatureCount>& LoweredValues() {
  static const auto lowered = [] {
    std::array<std::string, kSignatureCount> out;
    for (size_t i = 0; i < kSignatureCount; ++i) out[i] = base::ToLower(kSignatures[i].value);
    return out;
  }();
  return lowered;
}

// A program that runs another one its command line names: an interpreter
// runs a script or module ("node /x/cli.js", "python3 -m pkg", "bash -c cmd
// ..."), a package runner a package ("npx -y @scope/pkg", "uvx pkg"). The
// program run is the first later word that is neither an option nor one of
// `verbs` ("npm exec pkg", "pipx run pkg", "uv tool run pkg"); whatever
// that word is, the words after it are its arguments ("npm install pkg"
// runs npm and its command "install", no package).
struct Launcher {
  std::string_view name;
  std::array<std::string_view, 2> verbs;
};

constexpr Launcher kLaunchers[] = {
    {"node", {}},
    {"nodejs", {}},
    {"sh", {}},
    {"bash", {}},
    {"dash", {}},
    {"zsh", {}},
    {"deno", {"run"}},
    {"bun", {"run", "x"}},
    {"npx", {}},
    {"pnpx", {}},
    {"bunx", {}},
    {"uvx", {}},
    {"npm", {"exec", "x"}},
    {"pnpm", {"dlx", "exec"}},
    {"yarn", {"dlx", "exec"}},
    {"pipx", {"run"}},
    {"uv", {"tool", "run"}},
};

std::string_view AfterLastSlash(std::string_view word) {
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

const Launcher* FindLauncher(std::string_view name) {
  static constexpr Launcher kPython{"python", {}};
  // python, python3, python3.12
  if (name.starts_with("python") &&
      std::all_of(name.begin() + 6, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return &kPython;
  }
  for (const Launcher& l : kLaunchers) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// The programs a command line (arguments joined by blanks) runs, first to
// last: its first word, then the script or package each launcher runs.
// "git clone https://x/openai/codex" runs git alone; "node /usr/bin/npx -y
// mcp-server-x" runs node, /usr/bin/npx and mcp-server-x.
std::vector<std::string_view> ProgramsRun(std::string_view cmdline) {
  std::vector<std::string_view> programs;
  const Launcher* launcher = nullptr;
  size_t i = 0;
  while (i < cmdline.size()) {
    size_t end = cmdline.find(' ', i);
    if (end == std::string_view::npos) end = cmdline.size();
    const std::string_view word = cmdline.substr(i, end - i);
    i = end + 1;
    if (word.empty()) continue;
    if (!programs.empty()) {
      if (launcher == nullptr) break;
      if (word.starts_with('-')) continue;
      if (std::find(launcher->verbs.begin(), launcher->verbs.end(), word) != launcher->verbs.end()) continue;
    }
    programs.push_back(word);
    launcher = FindLauncher(AfterLastSlash(word));
  }
  return programs;
}

// Whether `value` stands in `program` at the start of a path element
// ("mcp-server-" in "@scope/mcp-server-x" but not in "x-mcp-server-y"); a
// value that begins with "/" anywhere.
bool HoldsElement(std::string_view program, std::string_view value) {
  for (size_t at = program.find(value); at != std::string_view::npos; at = program.find(value, at + 1)) {
    if (at == 0 || value.starts_with('/') || program[at - 1] == '/' || program[at - 1] == '@') return true;
  }
  return false;
}

// Calls `hit(row)` for every matching row in table order; stops when it
// returns true.
template <typename Hit>
void Match(std::string_view exe, std::string_view cmdline, std::string_view parent, Hit hit) {
  const std::string lowered_cmd = base::ToLower(cmdline);
  const auto& lowered_values = LoweredValues();
  std::optional<std::vector<std::string_view>> programs;  // of lowered_cmd
  for (size_t i = 0; i < kSignatureCount; ++i) {
    const ProcessSignature& row = kSignatures[i];
    std::string_view target;
    const bool cmd = row.field == "cmd";
    if (row.field == "exe") {
      target = exe;
    } else if (cmd) {
      target = lowered_cmd;
    } else if (row.field == "parent") {
      target = parent;
    } else {
      continue;
    }
    const std::string_view value = cmd ? std::string_view(lowered_values[i]) : row.value;
    bool matched = false;
    switch (row.kind) {
      case K::kExact: matched = base::EqualFold(target, row.value); break;
      case K::kContains: matched = target.find(value) != std::string_view::npos; break;
      // The search first: most command lines never hold the name, and their
      // programs are never looked for.
      case K::kProgram:
      case K::kProgramPath: {
        if (!cmd || target.find(value) == std::string_view::npos) break;
        if (!programs) programs = ProgramsRun(target);
        matched = std::any_of(programs->begin(), programs->end(), [&](std::string_view program) {
          return row.kind == K::kProgram ? AfterLastSlash(program) == value : HoldsElement(program, value);
        });
        break;
      }
    }
    if (matched && hit(row)) return;
  }
}

}  // namespace

std::span<const ProcessSignature> ProcessSignatures() { return kSignatures; }

std::span<const std::string_view> LLMProviderHosts() { return kProviderHosts; }

std::vector<std::string> ClassifyProcess(std::string_view exe, std::string_view cmdline, std::string_view parent) {
  std::vector<std::string> out;
  Match(exe, cmdline, parent, [&](const ProcessSignature& row) {
    if (std::find(out.begin(), out.end(), row.signal) == out.end()) out.emplace_back(row.signal);
    return false;
  });
  return out;
}

bool IsInterestingProcess(std::string_view exe, std::string_view cmdline, std::string_view parent) {
  bool any = false;
  Match(exe, cmdline, parent, [&](const ProcessSignature&) { return any = true; });
  return any;
}

std::string MatchLLMHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string lowered = base::ToLower(host);
  const std::string_view h = lowered;
  for (std::string_view entry : kProviderHosts) {
    const bool matched = entry.starts_with('.') ? (h.ends_with(entry) || h == entry.substr(1)) : h == entry;
    if (matched) return std::string(entry);
  }
  for (std::string_view prefix : kBedrockPrefixes) {
    if (h.find(prefix) != std::string_view::npos && h.size() > kAWSDomain.size() && h.ends_with(kAWSDomain) &&
        h[h.size() - kAWSDomain.size() - 1] == '.') {
      return std::string(prefix) + std::string(kAWSDomain);
    }
  }
  return "";
}

std::string MatchLocalLLM(std::string_view host, int32_t port) {
  for (const LocalServer& s : kLocalServers) {
    if (s.port == port && base::EqualFold(host, s.host)) return std::string(s.name);
  }
  return "";
}

}  // namespace orvel::endpointprobe
