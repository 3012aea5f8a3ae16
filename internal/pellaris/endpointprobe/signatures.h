// The tables that tell AI tools from other processes, and the four pure
// functions over them:
//
//   ClassifyProcess("claude", "claude --resume", "bash")  // {"claude-desktop", "claude-cli"}
//   MatchLLMHost("API.OpenAI.com.")                        // "api.openai.com"
//   MatchLocalLLM("LOCALHOST", 11434)                      // "ollama"
//
// The tables are constants compiled in; every function is safe from any
// thread. Executable names come as base names without a ".exe" ending; the
// functions do no path handling.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::endpointprobe {

// One row of the process signature table. An exact row matches the whole
// field ignoring case; a contains row a part of it (the command line
// ignoring case, the names case and all); a program row, on the command
// line only, a program, script or package of that name run by it, and a
// program-path row one whose path holds the value (see ClassifyProcess).
struct ProcessSignature {
  enum class Kind { kExact, kContains, kProgram, kProgramPath };
  Kind kind;
  std::string_view value;
  std::string_view signal;
  std::string_view field;  // "exe", "cmd" or "parent"; other fields never match
};

// The rows in table order (the order of ClassifyProcess's result).
std::span<const ProcessSignature> ProcessSignatures();

// The provider hosts in table order, lower case; an entry starting with "."
// is a domain suffix.
std::span<const std::string_view> LLMProviderHosts();

// The signal names the rows give, in table order, each once; empty when
// nothing matches. Exact rows compare ignoring case; contains rows compare
// the command line ignoring case and the two names case and all.
//
// Program and program-path rows look (ignoring case) at the programs a
// command line runs: its first word and, when that is an interpreter (node,
// python*, sh, bash, dash, zsh, deno, bun) or a package runner (npx, pnpx,
// bunx, uvx, npm exec, pnpm dlx, yarn dlx, pipx run, uv tool run), the
// first later word that is not an option, and so on along the chain. A
// program row matches a program whose last path element is the value:
// "/usr/bin/continue", "node /opt/x/continue --flag", but not "git rebase
// --continue", "gdb -ex continue" nor "ls /srv/continue". A program-path
// row matches a program holding the value at the start of a path element
// (after "/" or "@"; anywhere for a value that begins with "/"):
// "uvx mcp-server-fetch", "node /x/@openai/codex/bin/codex.js", but not
// "git clone https://github.com/openai/codex" nor "grep -r mcp-server- .".
std::vector<std::string> ClassifyProcess(std::string_view exe, std::string_view cmdline, std::string_view parent);

// True when ClassifyProcess gives at least one signal.
bool IsInterestingProcess(std::string_view exe, std::string_view cmdline, std::string_view parent);

// The provider entry a remote host belongs to (unchanged; a suffix entry
// with its leading dot), the Bedrock service name, or empty. One final dot
// of the host is ignored, and its case.
std::string MatchLLMHost(std::string_view host);

// The local model server behind a host and port, or empty. The host is
// compared ignoring case but otherwise as given.
std::string MatchLocalLLM(std::string_view host, int32_t port);

}  // namespace orvel::endpointprobe
