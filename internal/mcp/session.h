// The MCP session between an agent and an MCP server, with its life-cycle
// states and the identification and capabilities negotiated at start.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace orvel::mcp {

enum class SessionState : int {
  kNew = 0,
  kInitializing = 1,
  kReady = 2,
  kQuarantined = 3,
  kClosed = 4,
  kError = 5,
};

// "new", "initializing", "ready", "quarantined", "closed", "error";
// "unknown" for any other number.
std::string_view SessionStateText(SessionState state);

struct Implementation {
  std::string name;
  std::string version;

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<Implementation> FromJson(const base::Json& j);
  friend bool operator==(const Implementation&, const Implementation&) = default;
};

struct ListChangedCapability {
  bool list_changed = false;
  friend bool operator==(const ListChangedCapability&, const ListChangedCapability&) = default;
};

struct ResourcesCapability {
  bool subscribe = false;
  bool list_changed = false;
  friend bool operator==(const ResourcesCapability&, const ResourcesCapability&) = default;
};

struct ServerCapabilities {
  std::optional<ListChangedCapability> tools;
  std::optional<ListChangedCapability> prompts;
  std::optional<ResourcesCapability> resources;
  bool logging = false;                            // present as an empty record
  std::map<std::string, base::Json> experimental;  // free-form values

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<ServerCapabilities> FromJson(const base::Json& j);
  friend bool operator==(const ServerCapabilities&, const ServerCapabilities&) = default;
};

struct Session {
  std::string id;
  std::string external_id;
  std::string tenant_id;
  std::string agent_id;
  std::string server_id;
  std::string transport;
  SessionState state = SessionState::kNew;
  std::string protocol_version;
  Implementation client_info;
  Implementation server_info;
  ServerCapabilities negotiated_capabilities;
  std::string quarantine_reason;
  std::optional<base::Time> quarantined_at;
  base::Time started_at;
  base::Time last_seen_at;
  std::optional<base::Time> ended_at;

  // True exactly in state ready.
  bool IsOperational() const;
  // True exactly in states quarantined, closed and error.
  bool IsBlocked() const;
  // Whether the life cycle allows moving from the current state to `target`.
  bool CanTransitionTo(SessionState target) const;

  // The whole-session form: keys named as the fields ("ID", "ExternalID",
  // ...), every key written, the state as its number.
  void WriteJson(base::JsonWriter& w) const;
  static base::Result<Session> FromJson(const base::Json& j);
  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace orvel::mcp
