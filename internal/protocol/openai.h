// The OpenAI Chat Completions adapter ("openai"): tool calls in an assistant
// message's "tool_calls" (request) or the first choice's message
// (response), with their arguments as JSON text; tools under "tools" as
// {"type": "function", "function": {...}}.
#pragma once

#include "internal/protocol/protocol.h"

namespace orvel::protocol {

class OpenAIProtocol final : public Protocol {
 public:
  // The path holds "/v1/chat/completions", or the X-OpenAI-Api-Key header is
  // set, or Authorization holds "Bearer sk-".
  bool Detect(const httpserver::Request& request) const override;
  std::string_view Name() const override { return "openai"; }
  // The first tool call of the latest assistant message that has tool
  // calls; none when that call has no function name. Its arguments text is
  // read as a JSON object (empty text: an empty object); failure:
  // "openai: parse tool call arguments: <cause>".
  base::Result<std::optional<NormalizedCall>> ParseRequest(std::string_view body) const override;
  // The first tool call of the first choice, its arguments text as the
  // content. Arguments that are not a JSON object are logged at debug level
  // and kept.
  base::Result<std::optional<NormalizedResponse>> ParseResponse(std::string_view body) const override;
  // Entries whose type is not "function" are passed over.
  base::Result<std::vector<NormalizedTool>> ParseToolList(std::string_view body) const override;
  base::Result<std::string> RebuildResponse(std::string_view body,
                                            const std::vector<Modification>& mods) const override;
  // Status 403 with an "error" of type "orvel_policy_block" and code
  // "policy_denied"; the call is not used.
  DenyResponse RenderDeny(const NormalizedCall* call, std::string_view reason) const override;
};

}  // namespace orvel::protocol
