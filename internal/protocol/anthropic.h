// The Anthropic Messages adapter ("anthropic"): tool calls as "tool_use"
// content blocks of assistant messages, tools under "tools" with their
// "input_schema".
#pragma once

#include "internal/protocol/protocol.h"

namespace orvel::protocol {

class AnthropicProtocol final : public Protocol {
 public:
  // The path holds "/v1/messages", or the X-API-Key or Anthropic-Version
  // header is set.
  bool Detect(const httpserver::Request& request) const override;
  std::string_view Name() const override { return "anthropic"; }
  // The first "tool_use" block of the latest assistant message that has
  // one; an assistant message whose content is not a list of blocks (plain
  // text) is passed over.
  base::Result<std::optional<NormalizedCall>> ParseRequest(std::string_view body) const override;
  // The first "tool_use" block of the content, its input as compact JSON.
  base::Result<std::optional<NormalizedResponse>> ParseResponse(std::string_view body) const override;
  base::Result<std::vector<NormalizedTool>> ParseToolList(std::string_view body) const override;
  base::Result<std::string> RebuildResponse(std::string_view body,
                                            const std::vector<Modification>& mods) const override;
  // Status 403 with an "error" of type "orvel_policy_block"; the call is
  // not used.
  DenyResponse RenderDeny(const NormalizedCall* call, std::string_view reason) const override;
};

}  // namespace orvel::protocol
