/*
 * Builds the default registry once, in a function-local static that C++ initialises on first call
 * even under concurrent calls, with Anthropic, MCP and OpenAI in that order.
 */
#include "internal/protocol/anthropic.h"
#include "internal/protocol/mcp.h"
#include "internal/protocol/openai.h"
#include "internal/protocol/protocol.h"

namespace orvel::protocol {

const Registry& DefaultRegistry() {
  static const Registry registry = [] {
    Registry r;
    r.Register(std::make_shared<AnthropicProtocol>());
    r.Register(std::make_shared<MCPProtocol>());
    r.Register(std::make_shared<OpenAIProtocol>());
    return r;
  }();
  return registry;
}

}  // namespace orvel::protocol
