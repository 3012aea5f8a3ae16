// The agent's configuration: built-in defaults, one file overlaid by
// TARNIX_AGENT_* environment variables, and ordered validation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace orvel::config {

// The agent's built-in defaults.
AgentConfig DefaultAgentConfig();

// The failed checks of a validation, one message each, in check order.
class ValidationError {
 public:
  ValidationError() = default;
  explicit ValidationError(std::vector<std::string> messages) : messages_(std::move(messages)) {}

  bool HasErrors() const { return !messages_.empty(); }
  const std::vector<std::string>& messages() const { return messages_; }

  // "config validation failed:\n  - " and the messages, one per line.
  std::string Text() const;

 private:
  std::vector<std::string> messages_;
};

// Runs every check in order and collects one message per failed check; no
// check stops the others. Production mode comes from ORVEL_ENV in `env`.
ValidationError ValidateAgentConfig(const AgentConfig& cfg);
ValidationError ValidateAgentConfig(const AgentConfig& cfg, const EnvLookup& env);

// Starts from the defaults; when `path` is not empty, reads the file in the
// format of its extension (yaml/yml, json, toml, env/dotenv) and applies every
// key it sets, each replaced by its TARNIX_AGENT_<KEY> variable when that is
// set and not empty; then validates. Errors: "config: read %q: %w",
// "config: unmarshal: %w", "config: <validation text>".
base::Result<AgentConfig> LoadAgentConfig(std::string_view path);
base::Result<AgentConfig> LoadAgentConfig(std::string_view path, const EnvLookup& env);

}  // namespace orvel::config
