// Configuration records of both programs and the deployment mode.
//
// Every field has an external key in dotted lower snake case: the key of a
// nested field is its parent's key, a point and its own (control_plane.tls.
// ca_file). The field names here are those keys. An empty text or a zero
// number means "not set"; the agent's defaults come from DefaultAgentConfig
// (agent.h), the daemon fills a ControlPlaneConfig in code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/text.h"

namespace orvel::config {

// ---- records shared by both programs ----

struct TLSConfig {
  bool enabled = false;
  std::string cert_file;  // PEM certificate (chain)
  std::string key_file;   // PEM private key of cert_file
  std::string ca_file;    // PEM bundle of CA certificates
  std::string mtls_mode;  // listener side: "optional" or "required"
};

// A PostgreSQL server database.
struct DatabaseConfig {
  std::string url;  // empty: no server database
  int32_t max_conns = 0;
  int32_t min_conns = 0;
  base::Duration max_conn_lifetime{0};
  base::Duration max_conn_idle_time{0};
};

// Redis reached through its failover monitors (Sentinel).
struct RedisSentinelConfig {
  bool enabled = false;
  std::string master_name;
  std::vector<std::string> sentinel_addrs;  // host:port of each monitor
  std::string password;                     // of the data nodes
  std::string sentinel_password;            // of the monitors
};

struct RedisConfig {
  std::string url;  // "redis://[user:password@]host:port[/db]"
  RedisSentinelConfig sentinel;
  int64_t pool_size = 0;  // 0: the client's own default
  base::Duration dial_timeout{0};
  base::Duration read_timeout{0};
  base::Duration write_timeout{0};
};

struct TelemetryConfig {
  std::string service_name;
  std::string otlp_endpoint;  // empty: no trace export
  bool otlp_insecure = false;
  std::string otlp_ca_file;
  std::string prometheus_addr;  // empty: no metrics endpoint
  std::string log_level;        // "debug", "info", "warn" or "error"
  std::string log_format;       // "json" or "text"
};

// An outside semantic classifier.
struct SemanticConfig {
  std::string provider;  // "stub", "http" or "openai"
  std::string endpoint;
  std::string bearer_token;
  std::string model;
  base::Duration timeout{0};
  bool fallback_to_stub = false;
};

// ---- the agent's records ----

// How the agent reaches the daemon (key control_plane).
struct ControlPlaneClientConfig {
  std::string address;  // host:port of the gRPC listener; empty: no connection
  TLSConfig tls;
  base::Duration timeout{0};  // bound of the blocking dial; <= 0: 10 s
  bool insecure = false;      // dial without TLS even when tls.enabled
  std::string bearer_token;
  std::string http_url;             // base URL for self-registration
  std::string agent_shared_secret;  // empty: no self-registration
  bool insecure_skip_tls_verify = false;
};

struct DiscoveryConfig {
  std::vector<std::string> config_paths;  // a leading "~/" is the home folder
  base::Duration scan_interval{0};
};

struct WrapperConfig {
  bool enabled = false;
  int64_t max_processes = 0;
};

struct EBPFConfig {
  bool enabled = false;
  std::string programs_dir;
  bool attach_kprobes = false;
  bool attach_uprobes = false;
  int64_t event_buffer_size = 0;  // <= 0: 1024
};

// The AI-tool process probe.
struct EndpointProbeConfig {
  bool enabled = false;
  std::string host_id;                // empty: the host identifier file
  std::string host_name;              // empty: the operating system's host name
  base::Duration scan_interval{0};    // <= 0: 15 s
  base::Duration report_interval{0};  // <= 0: 30 s
};

struct AgentConfig {
  std::string tenant_id;
  std::string agent_id;
  std::string agent_name;  // empty: "pellaris-" and the host name
  ControlPlaneClientConfig control_plane;
  DatabaseConfig database;  // used only without a gRPC connection
  RedisConfig redis;
  DiscoveryConfig discovery;
  WrapperConfig wrapper;
  base::Duration policy_refresh_interval{0};
  TelemetryConfig telemetry;
  SemanticConfig semantic;
  EBPFConfig ebpf;
  EndpointProbeConfig endpoint_probe;
};

// ---- the daemon's records ----

// A service credential: a bearer token equal to `token` is the identity
// with the role "service", this subject and this tenant.
struct ServiceSecret {
  std::string subject;
  std::string tenant_id;
  std::string token;
};

struct AuthConfig {
  std::string jwks_url;                     // with service_secrets, switches the authenticator on
  base::Duration jwks_refresh_interval{0};  // <= 0: 300 s
  std::string issuer;
  std::string audience;
  std::vector<std::string> allowed_roles;
  std::vector<std::string> allowed_origins;  // browser origins admitted by CORS
  std::string agent_shared_secret;           // empty: registration off
  std::string agent_tenant_id;
  std::vector<ServiceSecret> service_secrets;
};

struct RulesConfig {
  std::vector<std::string> yaml_paths;
  base::Duration reload_interval{0};  // <= 0: 30 s
};

struct ApprovalsConfig {
  base::Duration default_timeout{0};
  std::string webhook_url;
  std::string webhook_secret;
};

struct ControlPlaneConfig {
  std::string grpc_listen_addr;
  std::string http_listen_addr;
  DatabaseConfig database;
  RedisConfig redis;
  TLSConfig tls;       // the listeners' TLS when their own block is off
  TLSConfig tls_grpc;  // used instead of tls when enabled
  TLSConfig tls_rest;
  AuthConfig auth;
  TelemetryConfig telemetry;
  SemanticConfig semantic;
  RulesConfig rules;
  ApprovalsConfig approvals;
};

// ---- environment ----

using base::EnvLookup;
using base::ProcessEnv;

// "production" when ORVEL_ENV, trimmed and lower-cased, is "prod" or
// "production"; "dev" otherwise. The variable is read at every call.
std::string_view Environment();
std::string_view Environment(const EnvLookup& env);

// True exactly when Environment() is "production".
bool IsProduction();
bool IsProduction(const EnvLookup& env);

}  // namespace orvel::config
