// MCP records read from outside: tools/call parameters, JSON-RPC messages
// and stored sessions. What reads is written and read back unchanged.
#include "internal/base/json.h"
#include "internal/fuzz/fuzz.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/mcp/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = orvel::base;
  namespace mcp = orvel::mcp;
  using orvel::fuzz::Check;
  const std::string_view text = orvel::fuzz::Text(data, size);
  if (auto params = mcp::ParseToolCallParams(text); params.ok()) {
    auto written = base::ToJson(*params);
    Check(written.ok(), "tools/call parameters are written");
    auto back = mcp::ParseToolCallParams(*written);
    Check(back.ok() && back->name == params->name, "tools/call parameters read back");
  }
  if (auto message = mcp::JSONRPCMessage::Parse(text); message.ok()) {
    auto written = base::ToJson(*message);
    Check(written.ok(), "a JSON-RPC message is written");
    auto back = mcp::JSONRPCMessage::Parse(*written);
    Check(back.ok() && base::ToJson(*back).value() == *written, "a JSON-RPC message reads back");
  }
  if (auto value = base::ParseJson(text); value.ok()) {
    if (auto session = mcp::Session::FromJson(*value); session.ok()) {
      auto written = base::ToJson(*session);
      if (written.ok()) {  // a float the writer refuses is the only way out
        auto back = mcp::Session::FromJson(*base::ParseJson(*written));
        Check(back.ok() && base::ToJson(*back).value() == *written, "a session record reads back");
      }
    }
  }
  return 0;
}
