/*
 * Turns MCP configuration files into ServerEntry lists. Discoverer::Discover opens each configured
 * path with a size bound, and ParseConfig streams its bytes through ReadConfigShape, which keeps
 * only the members of the file's shape. ParseShape then walks the top-level mcpServers and, for
 * the project shape, each project's mcpServers, building entries with EntryFromServer and
 * collecting by name the servers and projects the reader marked discarded. SkippedFiles carries
 * state across passes under its mutex, so a skip that repeats with the same error and the same
 * stat stamp logs at debug level. ParseConfigFile runs the same path over an in-memory text with a
 * fresh context.
 */
#include "internal/agent/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/agent/config_json.h"
#include "internal/base/file.h"
#include "internal/base/home.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace orvel::agent {

using base::Error;
using base::Json;
using base::Result;
using base::Status;

namespace {

// The names of servers left out for their size that a warning shows.
constexpr size_t kShownOversized = 5;

// The shape a file is read in, by its base name (compared exactly).
bool IsProjectShape(std::string_view base_name) { return base_name == "claude.json" || base_name == ".claude.json"; }

// A text member; null and absence leave `out` empty.
Status ReadText(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = base::Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  // The error names the JSON kind found and never the text, so a credential in a wrong-kind value
  // cannot reach a log line.
  if (!v->is_string()) return base::JsonKindError(*v, name, "string");
  out = v->get<std::string>();
  return {};
}

// A list of texts; a null element reads as the empty text.
Status ReadTexts(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* v = base::Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return base::JsonKindError(*v, name, "[]string");
  for (const Json& e : *v) {
    if (e.is_null()) {
      // A null element still takes its place, so later arguments keep their positions.
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return base::JsonKindError(e, name, "string");
    }
  }
  return {};
}

// An object of texts; a null value reads as the empty text.
Status ReadTextMap(const Json& obj, std::string_view name, std::map<std::string, std::string>& out) {
  const Json* v = base::Member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::JsonKindError(*v, name, "map[string]string");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // Inserts the key with an empty value.
      out[it.key()];
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return base::JsonKindError(*it, name, "string");
    }
  }
  return {};
}

// A url wins over a command: {"command":"x","url":"u"} gives transport "http" and an empty
// command. A null server, or one with neither member, gives an entry with an empty transport.
Result<ServerEntry> EntryFromServer(const std::string& name, const Json& server, std::string_view source) {
  ServerEntry e{.name = name, .source_file = std::string(source)};
  if (server.is_null()) return e;
  if (!server.is_object()) return base::JsonKindError(server, "mcpServers", "object");
  std::string command;
  std::vector<std::string> args;
  std::string url;
  // Members are checked in this order, and the first of the wrong kind decides the error.
  if (auto st = ReadText(server, "command", command); !st.ok()) return st.error();
  if (auto st = ReadTexts(server, "args", args); !st.ok()) return st.error();
  if (auto st = ReadTextMap(server, "env", e.env); !st.ok()) return st.error();
  if (auto st = ReadText(server, "url", url); !st.ok()) return st.error();
  if (!url.empty()) {
    e.transport = "http";
    e.url = std::move(url);
  } else if (!command.empty()) {
    e.transport = "stdio";
    e.command.reserve(args.size() + 1);
    e.command.push_back(std::move(command));
    for (auto& a : args) e.command.push_back(std::move(a));
  }
  return e;
}

// Appends one entry per member of `holder`'s mcpServers; the names of the
// servers the reader left out for their size go to `oversized`.
Status AddServers(const Json& holder, std::string_view source, std::vector<ServerEntry>& out,
                  std::vector<std::string>& oversized) {
  const Json* servers = base::Member(holder, "mcpServers");
  if (servers == nullptr || servers->is_null()) return {};
  if (!servers->is_object()) return base::JsonKindError(*servers, "mcpServers", "object");
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    // The reader stands in a discarded value for a server over kMaxServerBytes. It is not an
    // object, so it must be caught here before EntryFromServer would report it as a kind error.
    if (it->is_discarded()) {
      oversized.push_back(it.key());
      continue;
    }
    auto e = EntryFromServer(it.key(), *it, source);
    if (!e.ok()) return e.error();
    out.push_back(std::move(*e));
  }
  return {};
}

Result<std::vector<ServerEntry>> ParseShape(bool project, const base::JsonReader& read, std::string_view source,
                                            const base::Context& ctx, std::vector<std::string>& oversized) {
  auto doc = ReadConfigShape(project, read, ctx);
  if (!doc.ok()) return doc.error();
  std::vector<ServerEntry> out;
  // A document of just "null" declares no servers and is not an error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return base::JsonKindError(*doc, "(top level)", "object");
  if (auto st = AddServers(*doc, source, out, oversized); !st.ok()) return st.error();
  // The flat shape never reads projects, even when the file has them.
  if (!project) return out;
  const Json* projects = base::Member(*doc, "projects");
  if (projects == nullptr || projects->is_null()) return out;
  if (!projects->is_object()) return base::JsonKindError(*projects, "projects", "object");
  for (auto p = projects->begin(); p != projects->end(); ++p) {
    if (p->is_discarded()) {
      // A project whose path is too long for any file system: its servers
      // are left out with it.
      oversized.push_back(p.key().substr(1));
      continue;
    }
    // A null project declares nothing and is passed over.
    if (p->is_null()) continue;
    if (!p->is_object()) return base::JsonKindError(*p, "projects", "object");
    if (auto st = AddServers(*p, source, out, oversized); !st.ok()) return st.error();
  }
  return out;
}

// The servers of a file's text read by `read`; an error of `read`, or of
// `ctx`, comes back as it is.
Result<std::vector<ServerEntry>> ParseConfig(std::string_view base_name, const base::JsonReader& read,
                                             std::string_view source, const base::Context& ctx,
                                             std::vector<std::string>& oversized) {
  Error read_error;
  // Records the reader's own error, so that it comes back unwrapped instead of behind the "parse
  // ..." prefix.
  const base::JsonReader reading = [&](std::span<char> buf) -> Result<size_t> {
    auto n = read(buf);
    if (!n.ok()) read_error = n.error();
    return n;
  };
  const bool project = IsProjectShape(base_name);
  auto entries = ParseShape(project, reading, source, ctx, oversized);
  if (!entries.ok() && !read_error.ok()) return read_error;
  // A cancelled context comes back as its own error, unwrapped.
  if (!entries.ok() && ctx.Done()) return entries.error();
  if (!entries.ok()) return Error::Wrap(entries.error(), project ? "parse claude.json" : "parse cursor mcp");
  return entries;
}

// Whether nothing is at `path`: the usual case of a tool that is not
// installed, which does not deserve a warning.
bool Missing(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return false;
  // Any other failure, such as EACCES, counts as present, so the caller warns.
  return errno == ENOENT || errno == ENOTDIR;
}

// What tells one state of a file from another: its device, inode, size and
// modification time ("" when it cannot be looked at).
std::string Stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  // Stat fields joined by colons, for example "2049:1234:512:17.5", so a rewrite, a replaced inode
  // or a touch changes the stamp.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

bool SkippedFiles::Warn(const std::string& path, const std::string& error) {
  // The stat runs before the lock is taken, keeping file-system calls out of the critical section.
  Skip now{.error = error, .stamp = Stamp(path)};
  std::lock_guard lock(mu_);
  // The first skip recorded for a path always warns.
  auto [it, fresh] = skips_.try_emplace(path, now);
  if (fresh) return true;
  const bool same = it->second.error == now.error && it->second.stamp == now.stamp;
  // The stored skip is replaced either way, so the next call compares against the latest state.
  it->second = std::move(now);
  return !same;
}

void SkippedFiles::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  skips_.erase(path);
}

Result<std::vector<ServerEntry>> ParseConfigFile(std::string_view base_name, std::string_view text,
                                                 std::string_view source, std::vector<std::string>* oversized) {
  // at carries the offset across calls; once the text is used up, each read returns 0.
  size_t at = 0;
  std::vector<std::string> left_out;
  auto entries = ParseConfig(
      base_name,
      [&](std::span<char> buf) -> Result<size_t> {
        const size_t n = std::min(buf.size(), text.size() - at);
        std::copy_n(text.data() + at, n, buf.data());
        at += n;
        return n;
      },
      source, base::Context(), left_out);
  // The left-out names are handed over whether or not parsing succeeded.
  if (oversized != nullptr) *oversized = std::move(left_out);
  return entries;
}

std::string ExpandHome(std::string_view path, std::string_view home) {
  // Only a "~/" prefix expands; "~" alone or "~user/x" stays as written.
  if (home.empty() || !path.starts_with("~/")) return std::string(path);
  std::string out = (std::filesystem::path(home) / std::filesystem::path(path.substr(2))).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::vector<ServerEntry> Discoverer::Discover(const base::Context& ctx, SkippedFiles* skipped) const {
  std::vector<ServerEntry> all;
  for (const std::string& path : paths_) {
    // Checked before opening, so no file is touched after the context ends.
    if (ctx.Done()) break;
    std::vector<std::string> oversized;
    auto file = base::OpenRegularFile(path, max_file_bytes_);
    Result<std::vector<ServerEntry>> entries =
        file.ok() ? ParseConfig(
                        std::filesystem::path(path).filename().string(),
                        [&](std::span<char> buf) { return file->Read(buf); }, path, ctx, oversized)
                  : Result<std::vector<ServerEntry>>(file.error());
    // Entries already parsed from this file are dropped and nothing is logged, since the failure
    // belongs to the pass.
    if (ctx.Done()) break;  // the pass was cut short, not the file
    if (!entries.ok()) {
      // Only a failed open with nothing at the path counts as missing; a parse error always warns.
      const bool missing = !file.ok() && Missing(path);
      // Without a SkippedFiles, every skip warns.
      const bool warn = !missing && (skipped == nullptr || skipped->Warn(path, entries.error().message()));
      logger_.Log(warn ? base::LogLevel::kWarn : base::LogLevel::kDebug, "agent: discovery: skipping file",
                  {{"path", path}, {"error", entries.error()}});
      continue;
    }
    if (!oversized.empty()) {
      // Warned of once, like a file skipped whole, until the file changes.
      std::string names;
      // At most kShownOversized names appear: seven left out show five, then ", ...".
      for (size_t i = 0; i < oversized.size() && i < kShownOversized; ++i) {
        names += (i > 0 ? ", " : "") + base::Quote(oversized[i]);
      }
      if (oversized.size() > kShownOversized) names += ", ...";
      // kMaxServerBytes >> 10 is 64, giving "declaration longer than 64 KiB".
      const std::string error = "declaration longer than " + std::to_string(kMaxServerBytes >> 10) + " KiB";
      // The names are part of the key, so a different set of left-out servers warns again even
      // when the file's stamp matches.
      const bool warn = skipped == nullptr || skipped->Warn(path, error + ": " + names);
      logger_.Log(warn ? base::LogLevel::kWarn : base::LogLevel::kDebug, "agent: discovery: skipping servers",
                  {{"path", path}, {"servers", oversized.size()}, {"names", names}, {"error", error}});
    } else if (skipped != nullptr) {
      // After a clean read, a later skip of this path warns afresh.
      skipped->Forget(path);
    }
    // A file with left-out servers still gives its other entries.
    for (auto& e : *entries) all.push_back(std::move(e));
  }
  return all;
}

Discoverer NewDiscoverer(const std::vector<std::string>& paths, base::Logger logger, const base::EnvLookup& env,
                         size_t max_file_bytes) {
  const auto home = base::UserHomeDir(env);
  // Without a home folder the view is empty, and ExpandHome returns every path unchanged.
  const std::string_view h = home.ok() ? std::string_view(*home) : std::string_view();
  std::vector<std::string> expanded;
  expanded.reserve(paths.size());
  for (const auto& p : paths) expanded.push_back(ExpandHome(p, h));
  return Discoverer(std::move(expanded), std::move(logger), max_file_bytes);
}

}  // namespace orvel::agent
