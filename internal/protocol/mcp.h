// The MCP JSON-RPC adapter ("mcp"): JSON POSTed to an MCP endpoint, tool
// calls as "tools/call" requests, tool lists under the result's "tools".
// Rewrite paths are relative to the JSON-RPC result.
#pragma once

#include "internal/protocol/protocol.h"

namespace orvel::protocol {

class MCPProtocol final : public Protocol {
 public:
  // The Content-Type holds "application/json", and the path holds "/mcp" or
  // the X-MCP-Version header is set.
  bool Detect(const httpserver::Request& request) const override;
  std::string_view Name() const override { return "mcp"; }
  // A "tools/call" request: `id` in text form ("7", "1e+06", "<nil>"),
  // params' `name` and `arguments`. Other methods give none; a call
  // without params fails with "mcp: parse params: <cause>".
  base::Result<std::optional<NormalizedCall>> ParseRequest(std::string_view body) const override;
  // Always a response: the `id` in text form and `result` exactly as the
  // body holds it (empty when absent).
  base::Result<std::optional<NormalizedResponse>> ParseResponse(std::string_view body) const override;
  base::Result<std::vector<NormalizedTool>> ParseToolList(std::string_view body) const override;
  base::Result<std::string> RebuildResponse(std::string_view body,
                                            const std::vector<Modification>& mods) const override;
  // Status 200 with a JSON-RPC error (code -32099) that answers the call's
  // own `id`: as sent when the call came from ParseRequest, else its text
  // form as a string, else null.
  DenyResponse RenderDeny(const NormalizedCall* call, std::string_view reason) const override;
};

}  // namespace orvel::protocol
