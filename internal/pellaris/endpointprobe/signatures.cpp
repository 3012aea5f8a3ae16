#include "internal/pellaris/endpointprobe/signatures.h"

#include <algorithm>
#include <array>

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
    {K::kContains, "anthropic-ai/claude-code", "claude-code", "cmd"},
    {K::kContains, "/claude-code/", "claude-code", "cmd"},
    {K::kExact, "codex", "codex-cli", "exe"},
    {K::kContains, "codex-cli", "codex-cli", "cmd"},
    {K::kContains, "@openai/codex", "codex-cli", "cmd"},
    {K::kContains, "openai/codex", "codex-cli", "cmd"},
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
    // wget and gdb, and part of many file names.
    {K::kExact, "continue", "continue", "exe"},
    {K::kProgram, "continue", "continue", "cmd"},
    {K::kProgram, "continue-binary", "continue", "cmd"},
    {K::kContains, "continue.continue-", "continue", "cmd"},
    {K::kContains, "continuedev", "continue", "cmd"},
    {K::kExact, "aider", "aider", "exe"},
    {K::kExact, "M365Copilot", "copilot-windows", "exe"},
    {K::kExact, "Copilot", "copilot-windows", "exe"},
    {K::kContains, "Microsoft.Copilot_", "copilot-windows", "cmd"},
    {K::kContains, "MicrosoftOfficeHub_", "copilot-windows", "cmd"},
    {K::kContains, "@github/copilot", "github-copilot-cli", "cmd"},
    {K::kContains, "github-copilot-cli", "github-copilot-cli", "cmd"},
    {K::kContains, "gh-copilot", "github-copilot-cli", "cmd"},
    {K::kContains, "github.copilot", "github-copilot-vscode", "cmd"},
    {K::kContains, "mcp-server-", "mcp-server", "cmd"},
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

// Whether the command line (arguments joined by blanks) runs a program or
// script named `name`: the last path element of its first word, or of a
// later word holding a "/" (a script handed to its interpreter, as in
// "node /usr/local/bin/continue") that is not an option. A bare word after
// the first is an argument ("gdb -ex continue"), not a program.
bool RunsProgram(std::string_view cmdline, std::string_view name) {
  bool first = true;
  size_t i = 0;
  while (i < cmdline.size()) {
    size_t end = cmdline.find(' ', i);
    if (end == std::string_view::npos) end = cmdline.size();
    const std::string_view word = cmdline.substr(i, end - i);
    i = end + 1;
    if (word.empty()) continue;
    const bool program = first || (!word.starts_with('-') && word.find('/') != std::string_view::npos);
    first = false;
    if (!program) continue;
    const size_t slash = word.rfind('/');
    if (word.substr(slash == std::string_view::npos ? 0 : slash + 1) == name) return true;
  }
  return false;
}

// Calls `hit(row)` for every matching row in table order; stops when it
// returns true.
template <typename Hit>
void Match(std::string_view exe, std::string_view cmdline, std::string_view parent, Hit hit) {
  const std::string lowered_cmd = base::ToLower(cmdline);
  const auto& lowered_values = LoweredValues();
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
      // The search first: most command lines never hold the name.
      case K::kProgram:
        matched = cmd && target.find(value) != std::string_view::npos && RunsProgram(target, value);
        break;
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
