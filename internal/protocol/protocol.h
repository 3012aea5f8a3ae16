// Protocol adapters: the building blocks of a gateway between an AI tool and
// the service it talks to, one adapter per message protocol.
//
// An adapter recognises a request of its protocol from the URL path and the
// headers, pulls a tool call out of a request or response body, lists the
// tools a body declares, rewrites a response body by path, and renders the
// body that refuses a call. Adapters hold no state; every operation may run
// on any thread at once. Bodies are read as JSON with member names matched
// without regard to case and numbers as doubles; a member of the wrong JSON
// kind fails the whole parse.
//
//   for (const auto& adapter : protocol::DefaultRegistry().adapters()) {
//     if (!adapter->Detect(request)) continue;
//     auto call = adapter->ParseRequest(body);  // none: no tool call in it
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/httpserver/request.h"

namespace orvel::protocol {

// A tool call found in a message.
struct NormalizedCall {
  std::string id;
  std::string tool_name;
  std::optional<base::Json> arguments;  // a JSON object; absent when the message has none
  std::string_view raw_body;            // the whole body, the caller's bytes
  std::string protocol;                 // the adapter's name
  // MCP only: the request's `id` as compact JSON exactly as sent ("null"
  // when it had none), so that a refusal answers with the same identifier.
  std::optional<std::string> raw_id;
};

// A tool call or tool result found in a response.
struct NormalizedResponse {
  std::string id;
  std::string tool_name;
  std::string content;
  std::string_view raw_body;  // the caller's bytes
  std::string protocol;
};

// One tool that a body declares.
struct NormalizedTool {
  std::string name;
  std::string description;
  std::optional<base::Json> parameters;  // the input schema, a JSON object; may be absent
  std::string protocol;
};

// One rewrite of a response body. `type` is "redact" (the value at `path`
// becomes "[REDACTED]", added when missing), "remove" or "replace" (with
// `value`); other types are skipped. `path` is dotted: object members by
// exact name, array elements by decimal index; there is no escape for a
// name that holds ".".
struct Modification {
  std::string type;
  std::string path;
  base::Json value;
};

// The answer that refuses a call.
struct DenyResponse {
  std::string body;  // compact JSON, members in ascending order of name
  int status = 0;
  std::string content_type;  // "application/json"
};

class Protocol {
 public:
  virtual ~Protocol() = default;

  // True when the request looks like this protocol, by its path and the
  // first value of its headers; the body is not read.
  virtual bool Detect(const httpserver::Request& request) const = 0;
  // "anthropic", "mcp" or "openai".
  virtual std::string_view Name() const = 0;
  // The tool call of a request body; none when it holds none. The result's
  // raw_body views `body`.
  virtual base::Result<std::optional<NormalizedCall>> ParseRequest(std::string_view body) const = 0;
  // The tool call or result of a response body; none when it holds none.
  virtual base::Result<std::optional<NormalizedResponse>> ParseResponse(std::string_view body) const = 0;
  // The tools a body declares, in its order; empty when it lists none.
  virtual base::Result<std::vector<NormalizedTool>> ParseToolList(std::string_view body) const = 0;
  // The body with the modifications applied in order, written back as
  // compact JSON (members sorted by name, numbers in their shortest double
  // form); the same bytes when the list is empty. The first failing
  // modification ends the rewrite with "<name>: <type> <path>: <cause>".
  virtual base::Result<std::string> RebuildResponse(std::string_view body,
                                                    const std::vector<Modification>& mods) const = 0;
  // The refusal of `call` (may be null); an empty reason takes the
  // adapter's default.
  virtual DenyResponse RenderDeny(const NormalizedCall* call, std::string_view reason) const = 0;
};

// An ordered list of adapters; nothing is ever removed.
class Registry {
 public:
  void Register(std::shared_ptr<const Protocol> adapter) { adapters_.push_back(std::move(adapter)); }
  const std::vector<std::shared_ptr<const Protocol>>& adapters() const { return adapters_; }

 private:
  std::vector<std::shared_ptr<const Protocol>> adapters_;
};

// The registry of the three adapters, Anthropic, MCP and OpenAI in this
// order; filled on first use and read-only afterwards.
const Registry& DefaultRegistry();

}  // namespace orvel::protocol
