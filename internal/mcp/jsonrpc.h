// JSON-RPC 2.0 messages as MCP carries them, and the parameters of a
// tools/call request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace orvel::mcp {

struct JSONRPCError {
  int64_t code = 0;
  std::string message;
  std::optional<std::string> data;  // raw JSON

  void WriteJson(base::JsonWriter& w) const;
  friend bool operator==(const JSONRPCError&, const JSONRPCError&) = default;
};

struct JSONRPCMessage {
  std::string jsonrpc;
  std::optional<std::string> id;  // raw JSON: a number or a string
  std::string method;
  std::optional<std::string> params;  // raw JSON
  std::optional<std::string> result;  // raw JSON
  std::optional<JSONRPCError> error;

  void WriteJson(base::JsonWriter& w) const;
  // Decodes a message; raw members keep the sender's bytes.
  static base::Result<JSONRPCMessage> Parse(std::string_view text);
  friend bool operator==(const JSONRPCMessage&, const JSONRPCMessage&) = default;
};

struct ToolCallParams {
  std::string name;
  std::optional<std::string> arguments;  // raw JSON

  void WriteJson(base::JsonWriter& w) const;
  friend bool operator==(const ToolCallParams&, const ToolCallParams&) = default;
};

// Decodes the params of a tools/call request. Fails with
// "mcp: parse tools/call params: <cause>" when the text is not a JSON object
// and with "mcp: tools/call params missing required field 'name'" when the
// name is missing or empty.
base::Result<ToolCallParams> ParseToolCallParams(std::string_view raw);

}  // namespace orvel::mcp
