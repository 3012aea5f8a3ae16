// The reader of MCP configuration files: any input reads or fails cleanly;
// read in pieces of any size it gives what it gives whole; and a text the
// common JSON reader reads gives the servers that the members of its shape
// alone give, taken from that reader's value and written out again (so
// nothing the reader skips changes what it keeps).
#include <algorithm>

#include "internal/agent/config_json.h"
#include "internal/agent/discovery.h"
#include "internal/base/text.h"
#include "internal/fuzz/fuzz.h"

namespace {

using orvel::base::EqualFold;
using orvel::base::Json;

bool IsServerField(const std::string& key) {
  return EqualFold(key, "command") || EqualFold(key, "args") || EqualFold(key, "env") || EqualFold(key, "url");
}

// The servers of `servers` with only their four members, values whole.
Json ServersShape(const Json& servers) {
  if (!servers.is_object()) return servers;
  Json out = Json::object();
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (!it->is_object()) {
      out[it.key()] = *it;
      continue;
    }
    Json server = Json::object();
    for (auto f = it->begin(); f != it->end(); ++f) {
      if (IsServerField(f.key())) server[f.key()] = *f;
    }
    out[it.key()] = std::move(server);
  }
  return out;
}

// The members of `doc`'s shape.
Json Shape(const Json& doc, bool project) {
  if (!doc.is_object()) return doc;
  Json out = Json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (EqualFold(it.key(), "mcpServers")) out[it.key()] = ServersShape(*it);
    if (!project || !EqualFold(it.key(), "projects")) continue;
    if (!it->is_object()) {
      out[it.key()] = *it;
      continue;
    }
    Json projects = Json::object();
    for (auto p = it->begin(); p != it->end(); ++p) {
      if (!p->is_object()) {
        projects[p.key()] = *p;
        continue;
      }
      Json kept = Json::object();
      for (auto m = p->begin(); m != p->end(); ++m) {
        if (EqualFold(m.key(), "mcpServers")) kept[m.key()] = ServersShape(*m);
      }
      projects[p.key()] = std::move(kept);
    }
    out[it.key()] = std::move(projects);
  }
  return out;
}

orvel::base::JsonReader Pieces(std::string_view text, size_t piece) {
  return [text, piece, at = size_t{0}](std::span<char> buf) mutable -> orvel::base::Result<size_t> {
    const size_t n = std::min({piece, buf.size(), text.size() - at});
    std::copy_n(text.data() + at, n, buf.data());
    at += n;
    return n;
  };
}

std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvel::fuzz::Check;
  namespace agent = orvel::agent;
  const std::string_view text = orvel::fuzz::Text(data, size);
  const bool project = size % 2 == 0;

  const auto whole = agent::ReadConfigShape(project, Pieces(text, size_t{64} << 10), orvel::base::Context());
  const auto pieces = agent::ReadConfigShape(project, Pieces(text, size % 7 + 1), orvel::base::Context());
  Check(whole.ok() == pieces.ok(), "a text read in pieces is read as it is whole");
  if (whole.ok() && pieces.ok()) Check(Dump(*whole) == Dump(*pieces), "a text read in pieces keeps the same");
  if (!whole.ok() && !pieces.ok()) {
    Check(whole.error().message() == pieces.error().message(), "a text read in pieces fails as it does whole");
  }

  const auto full = orvel::base::ParseJson(text);
  if (!full.ok()) return 0;
  Check(whole.ok(), "a text the common reader reads is read");
  const std::string_view base_name = project ? ".claude.json" : "mcp.json";
  std::vector<std::string> oversized;
  std::vector<std::string> shape_oversized;
  const auto servers = agent::ParseConfigFile(base_name, text, "S", &oversized);
  const auto shape_servers = agent::ParseConfigFile(base_name, Dump(Shape(*full, project)), "S", &shape_oversized);
  Check(servers.ok() == shape_servers.ok(), "the shape alone is read as the whole text");
  if (servers.ok() && shape_servers.ok()) {
    Check(*servers == *shape_servers, "the shape alone gives the same servers");
    Check(oversized == shape_oversized, "the shape alone leaves out the same servers");
  }
  if (!servers.ok() && !shape_servers.ok()) {
    Check(servers.error().message() == shape_servers.error().message(), "the shape alone fails as the whole text");
  }
  return 0;
}
