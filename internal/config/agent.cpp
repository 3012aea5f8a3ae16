/*
 * Builds the agent's configuration: it starts from defaults, overlays values from the file
 * ReadConfigFile reads, where each key the file sets may be replaced by a non-empty TARNIX_AGENT_
 * environment variable, and then validates the result. AgentFields maps each dotted key to a
 * pointer into the AgentConfig; Apply walks that table, finds each key's node with FindKey and
 * dispatches on the pointer's type to the matching Decode overload. Validation gathers every
 * problem into one ValidationError instead of stopping at the first, and LoadAgentConfig turns a
 * non-empty one into an error. The environment arrives as an EnvLookup; the one-argument forms use
 * ProcessEnv.
 */
#include "internal/config/agent.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include "internal/base/hostport.h"
#include "internal/base/json.h"
#include "internal/base/redact.h"
#include "internal/base/text.h"
#include "internal/config/source.h"
#include "internal/config/url.h"

namespace orvel::config {

namespace {

using base::Duration;
using base::Error;
using base::Json;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

// Default identifiers that ValidateAgentConfig refuses in production.
constexpr std::string_view kPlaceholderTenantID = "00000000-0000-0000-0000-000000000001";
constexpr std::string_view kPlaceholderAgentID = "00000000-0000-0000-0000-000000000002";
constexpr std::string_view kEnvPrefix = "TARNIX_AGENT_";

// ---- the keys of AgentConfig and the fields behind them ----

using FieldRef = std::variant<std::string*, bool*, int32_t*, int64_t*, Duration*, std::vector<std::string>*>;

// Pairs a dotted key with a pointer into one AgentConfig; the pointers are valid only while that
// config lives, so the table is built per config.
struct Field {
  std::string_view key;
  FieldRef ref;
};

// Every leaf key of AgentConfig, in declaration order.
std::vector<Field> AgentFields(AgentConfig& c) {
  // Short aliases for the nested records; every address taken below points into c.
  auto& cp = c.control_plane;
  auto& db = c.database;
  auto& rd = c.redis;
  auto& tm = c.telemetry;
  auto& sm = c.semantic;
  auto& eb = c.ebpf;
  auto& ep = c.endpoint_probe;
  return {
      {"tenant_id", &c.tenant_id},
      {"agent_id", &c.agent_id},
      {"agent_name", &c.agent_name},
      {"control_plane.address", &cp.address},
      {"control_plane.tls.enabled", &cp.tls.enabled},
      {"control_plane.tls.cert_file", &cp.tls.cert_file},
      {"control_plane.tls.key_file", &cp.tls.key_file},
      {"control_plane.tls.ca_file", &cp.tls.ca_file},
      {"control_plane.tls.mtls_mode", &cp.tls.mtls_mode},
      {"control_plane.timeout", &cp.timeout},
      {"control_plane.insecure", &cp.insecure},
      {"control_plane.bearer_token", &cp.bearer_token},
      {"control_plane.http_url", &cp.http_url},
      {"control_plane.agent_shared_secret", &cp.agent_shared_secret},
      {"control_plane.insecure_skip_tls_verify", &cp.insecure_skip_tls_verify},
      {"database.url", &db.url},
      {"database.max_conns", &db.max_conns},
      {"database.min_conns", &db.min_conns},
      {"database.max_conn_lifetime", &db.max_conn_lifetime},
      {"database.max_conn_idle_time", &db.max_conn_idle_time},
      {"redis.url", &rd.url},
      {"redis.sentinel.enabled", &rd.sentinel.enabled},
      {"redis.sentinel.master_name", &rd.sentinel.master_name},
      {"redis.sentinel.sentinel_addrs", &rd.sentinel.sentinel_addrs},
      {"redis.sentinel.password", &rd.sentinel.password},
      {"redis.sentinel.sentinel_password", &rd.sentinel.sentinel_password},
      {"redis.pool_size", &rd.pool_size},
      {"redis.dial_timeout", &rd.dial_timeout},
      {"redis.read_timeout", &rd.read_timeout},
      {"redis.write_timeout", &rd.write_timeout},
      {"discovery.config_paths", &c.discovery.config_paths},
      {"discovery.scan_interval", &c.discovery.scan_interval},
      {"wrapper.enabled", &c.wrapper.enabled},
      {"wrapper.max_processes", &c.wrapper.max_processes},
      {"policy_refresh_interval", &c.policy_refresh_interval},
      {"telemetry.service_name", &tm.service_name},
      {"telemetry.otlp_endpoint", &tm.otlp_endpoint},
      {"telemetry.otlp_insecure", &tm.otlp_insecure},
      {"telemetry.otlp_ca_file", &tm.otlp_ca_file},
      {"telemetry.prometheus_addr", &tm.prometheus_addr},
      {"telemetry.log_level", &tm.log_level},
      {"telemetry.log_format", &tm.log_format},
      {"semantic.provider", &sm.provider},
      {"semantic.endpoint", &sm.endpoint},
      {"semantic.bearer_token", &sm.bearer_token},
      {"semantic.model", &sm.model},
      {"semantic.timeout", &sm.timeout},
      {"semantic.fallback_to_stub", &sm.fallback_to_stub},
      {"ebpf.enabled", &eb.enabled},
      {"ebpf.programs_dir", &eb.programs_dir},
      {"ebpf.attach_kprobes", &eb.attach_kprobes},
      {"ebpf.attach_uprobes", &eb.attach_uprobes},
      {"ebpf.event_buffer_size", &eb.event_buffer_size},
      {"endpoint_probe.enabled", &ep.enabled},
      {"endpoint_probe.host_id", &ep.host_id},
      {"endpoint_probe.host_name", &ep.host_name},
      {"endpoint_probe.scan_interval", &ep.scan_interval},
      {"endpoint_probe.report_interval", &ep.report_interval},
  };
}

// TARNIX_AGENT_ and the key in upper case with "." as "_".
std::string EnvName(std::string_view key) {
  std::string name(kEnvPrefix);
  // Only ASCII lower-case letters change, e.g. control_plane.tls.enabled becomes
  // TARNIX_AGENT_CONTROL_PLANE_TLS_ENABLED.
  for (char c : key) name += c == '.' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return name;
}

// The file's node for `key`: null when the file does not mention it. A
// record's place that holds something other than a mapping is an error.
Result<const Json*> FindKey(const Json& top, std::string_view key) {
  const Json* node = &top;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    // When no dot remains, dot - start is huge and substr takes the rest of the key as the last
    // segment.
    const Json* child = base::Member(*node, key.substr(start, dot - start));
    // Either a segment is absent, so the key is unset, or the leaf is reached.
    if (child == nullptr || dot == std::string_view::npos) return child;
    // A null record is treated as absent, so every key beneath it keeps its default.
    if (child->is_null()) return static_cast<const Json*>(nullptr);
    if (!child->is_object()) {
      return Error::New("'" + std::string(key.substr(0, dot)) + "' expected a mapping, got " +
                        std::string(base::JsonKind(*child)));
    }
    node = child;
    start = dot + 1;
  }
}

// ---- conversion of one value to its field's type ----

Error KindError(std::string_view key, std::string_view want, const Json& v) {
  // Gives messages such as 'database.max_conns' expected a number, got <kind>, with the kind from
  // JsonKind.
  return Error::New("'" + std::string(key) + "' expected " + std::string(want) + ", got " +
                    std::string(base::JsonKind(v)));
}

Error ParseError(std::string_view key, std::string_view want, const Error& cause) {
  return Error::WithCause("cannot parse '" + std::string(key) + "' as " + std::string(want) + ": " + cause.message(),
                          cause);
}

// The text of a scalar, for text and list fields.
std::optional<std::string> ScalarText(const Json& v) {
  // Arrays, objects and null give nullopt, so callers report a kind error; unsigned is tested
  // before signed so values above the int64 range keep their digits.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  return std::nullopt;
}

// A whole number within [lo, hi] from a number node or a decimal text. A
// number node that is refused reads as if its text had been parsed.
Result<int64_t> ReadInteger(std::string_view key, std::string_view want, const Json& v, int64_t lo, int64_t hi) {
  // Refusals take the same shape as text-parsing errors, e.g. cannot parse 'k' as int32:
  // strconv.ParseInt: parsing "3000000000": value out of range.
  auto refuse = [&](const std::string& shown, std::string_view why) {
    return ParseError(key, want,
                      Error::New("strconv.ParseInt: parsing " + base::Quote(shown) + ": " + std::string(why)));
  };
  int64_t n = 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    auto parsed = base::ParseInt(s);
    if (!parsed.ok()) return ParseError(key, want, parsed.error());
    // The parser's own error is passed on unchanged; only a value it accepts is checked against lo
    // and hi.
    if (*parsed < lo || *parsed > hi) return refuse(s, "value out of range");
    return *parsed;
  }
  if (v.is_number_unsigned()) {  // (also counts as an integer: test it first)
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return refuse(std::to_string(u), "value out of range");
    n = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2.5 is refused as invalid syntax; a whole float such as 3.0 reads as 3.
    if (std::trunc(d) != d) return refuse(base::FormatFloat(d), "invalid syntax");
    // The negated test also refuses NaN; 2^63 itself is refused because the int64 maximum is below
    // it.
    if (!(d >= -0x1p63 && d < 0x1p63)) return refuse(base::FormatFloat(d), "value out of range");
    n = static_cast<int64_t>(d);
  } else {
    return KindError(key, "a number", v);
  }
  // The final range test serves narrower callers, e.g. -3000000000 for an int32 field.
  if (n < lo || n > hi) return refuse(std::to_string(n), "value out of range");
  return n;
}

// Numbers and booleans are accepted as their text, e.g. 8080 becomes "8080" and true becomes
// "true".
Status Decode(std::string_view key, const Json& v, std::string& out) {
  auto text = ScalarText(v);
  if (!text) return KindError(key, "text", v);
  out = std::move(*text);
  return {};
}

Status Decode(std::string_view key, const Json& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return {};
  }
  // Any integer node reads as true unless it is zero; a float node is refused as the wrong kind.
  if (v.is_number_integer()) {
    out = v.get<uint64_t>() != 0;
    return {};
  }
  if (!v.is_string()) return KindError(key, "true or false", v);
  const std::string s = v.get<std::string>();
  // Only these spellings are accepted; "yes", "on" or " true" are refused.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") {
    out = true;
  } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") {
    out = false;
  } else {
    return ParseError(key, "bool", Error::New("strconv.ParseBool: parsing " + base::Quote(s) + ": invalid syntax"));
  }
  return {};
}

Status Decode(std::string_view key, const Json& v, int32_t& out) {
  // The bounds make values outside int32 fail here, before the narrowing cast.
  auto n = ReadInteger(key, "int32", v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!n.ok()) return n.error();
  out = static_cast<int32_t>(*n);
  return {};
}

Status Decode(std::string_view key, const Json& v, int64_t& out) {
  auto n = ReadInteger(key, "int", v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (!n.ok()) return n.error();
  out = *n;
  return {};
}

// Text with units ("1h30m", "300ms"), or a plain integer counting nanoseconds.
Status Decode(std::string_view key, const Json& v, Duration& out) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    auto d = base::ParseDuration(s);
    if (d.ok()) {
      out = *d;
      return {};
    }
    // When the duration parser refuses the text, a whole number of nanoseconds is tried; if both
    // fail, the duration parser's error is reported.
    auto ns = base::ParseInt(s);
    if (!ns.ok()) return ParseError(key, "duration", d.error());
    out = Duration(*ns);
    return {};
  }
  if (!v.is_number()) return KindError(key, "a duration", v);
  // A number node counts nanoseconds and goes through ReadInteger, so 1.5 is refused while
  // 1500000000 is 1.5 seconds.
  auto ns = ReadInteger(key, "duration", v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (!ns.ok()) return ns.error();
  out = Duration(*ns);
  return {};
}

// A list, or comma-separated text (the empty text is the empty list).
Status Decode(std::string_view key, const Json& v, std::vector<std::string>& out) {
  std::vector<std::string> items;
  if (v.is_array()) {
    for (const Json& item : v) {
      // Null items become empty strings; nested lists or mappings are refused.
      auto text = item.is_null() ? std::optional<std::string>("") : ScalarText(item);
      if (!text) return KindError(key, "a list of text", item);
      items.push_back(std::move(*text));
    }
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    // "a,b" splits to ["a", "b"] and "a," to ["a", ""]; the empty text never enters the loop and
    // gives the empty list.
    while (!s.empty()) {
      const size_t comma = s.find(',');
      items.emplace_back(s.substr(0, comma));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
      // Without this, a trailing comma would drop its final empty item, since the loop stops on
      // empty text.
      if (s.empty()) items.emplace_back();
    }
  } else {
    // Any other scalar becomes a one-item list, e.g. 5 becomes ["5"].
    auto text = ScalarText(v);
    if (!text) return KindError(key, "a list of text", v);
    items.push_back(std::move(*text));
  }
  // The result replaces the default list instead of extending it.
  out = std::move(items);
  return {};
}

// Fields are applied in table order, and the first key that fails to resolve or decode stops the
// load with its error.
Status Apply(const Json& file, const EnvLookup& env, AgentConfig& cfg) {
  for (const Field& field : AgentFields(cfg)) {
    auto found = FindKey(file, field.key);
    if (!found.ok()) return found.error();
    const Json* node = *found;
    if (node == nullptr) continue;  // the file does not set it: no override either
    Json override_value;
    // The variable's text becomes a JSON string node, so it goes through the same Decode paths as
    // a quoted file value; an empty variable is ignored.
    if (auto value = env(EnvName(field.key)); value && !value->empty()) {
      override_value = std::move(*value);
      node = &override_value;
    }
    // A null the file sets, with no override, keeps the default.
    if (node->is_null()) continue;
    // visit picks the Decode overload from the pointed-to type.
    Status s = std::visit([&](auto* out) { return Decode(field.key, *node, *out); }, field.ref);
    if (!s.ok()) return s;
  }
  return {};
}

// ---- validation ----

// Connection URLs carry passwords: the value is shown with "xxxxx" in
// place of each password (found by position), and when it holds one the
// parser's own text shows none of what it echoes of the value.
void CheckURL(std::string_view name, const std::string& value, std::vector<std::string>& out) {
  // Only an unparsable URL adds a message; a valid one adds nothing.
  Status s = ParseURLReference(value);
  if (s.ok()) return;
  std::string cause = s.error().message();
  // The parser's quoted echoes of the value are hidden only when the value holds a password.
  if (!base::FindPasswords(value).empty()) cause = base::HideQuotedEcho(cause, value);
  // The value itself is always shown through RedactURL.
  out.push_back(std::string(name) + " " + base::Quote(base::RedactURL(value)) + " is not a valid URL: " + cause);
}

// The daemon's gRPC address, "host:port" read as the daemon reads its own
// flags: a port above 65535 would otherwise wrap around to another port.
void CheckDialAddress(std::string_view name, const std::string& value, std::vector<std::string>& out) {
  // The parser's message is appended after the value, which is quoted as given.
  if (auto hp = base::ParseDialAddress(value); !hp.ok()) {
    out.push_back(std::string(name) + " " + base::Quote(value) + " is not valid: " + hp.error().message());
  }
}

// Production refuses the placeholder identifiers the defaults carry.
void CheckProductionIdentity(std::string_view component, const std::string& tenant_id, const std::string& agent_id,
                             std::vector<std::string>& out) {
  // The component name is placed in the message so the same check can serve other programs.
  if (tenant_id == kPlaceholderTenantID) {
    out.push_back("tenant_id is the placeholder value; " + std::string(component) +
                  " must not start with it in production (set ORVEL_ENV=dev to override for local testing)");
  }
  if (agent_id == kPlaceholderAgentID) {
    out.push_back("agent_id is the placeholder value; " + std::string(component) +
                  " must not start with it in production");
  }
}

}  // namespace

// In production, the placeholder identifiers and control_plane.insecure=true set here are each
// refused, so those must be overridden there.
AgentConfig DefaultAgentConfig() {
  AgentConfig c;
  c.tenant_id = kPlaceholderTenantID;
  c.agent_id = kPlaceholderAgentID;
  c.agent_name = "dev-agent";
  c.control_plane.address = "127.0.0.1:9090";
  c.control_plane.timeout = 10s;
  c.control_plane.insecure = true;
  c.database.max_conns = 5;
  c.database.min_conns = 1;
  c.database.max_conn_lifetime = 30min;
  c.database.max_conn_idle_time = 5min;
  c.redis.url = "redis://localhost:6379";
  c.redis.pool_size = 5;
  c.discovery.config_paths = {"~/.cursor/mcp.json", "~/.claude.json", "~/.config/claude/claude_desktop_config.json",
                              "~/.config/Code/User/settings.json"};
  c.discovery.scan_interval = 30s;
  c.wrapper.enabled = true;
  c.wrapper.max_processes = 10;
  c.policy_refresh_interval = 30s;
  c.telemetry.service_name = "tarnix-agent";
  c.telemetry.log_level = "info";
  c.telemetry.log_format = "json";
  c.semantic.provider = "stub";
  c.semantic.timeout = 2s;
  c.semantic.fallback_to_stub = true;
  return c;
}

// One header line, then each message on its own indented line; with no messages only the header
// remains.
std::string ValidationError::Text() const {
  std::string text = "config validation failed:";
  for (const auto& m : messages_) {
    text += "\n  - ";
    text += m;
  }
  return text;
}

namespace {

// The longest period of the agent's periodic tasks: far beyond any use, and
// short enough that what the tasks do with it (add it to a clock reading,
// add two of them, take four times the report interval) cannot overflow.
constexpr Duration kMaxTaskInterval = std::chrono::hours(24 * 365);

// Zero and negative values pass this check: discovery.scan_interval is tested for positivity
// separately, while the endpoint_probe intervals get only this upper bound.
void CheckTaskInterval(std::string_view key, Duration d, std::vector<std::string>& m) {
  if (d > kMaxTaskInterval) {
    m.push_back(std::string(key) + " " + base::FormatDuration(d) + " is too long (at most " +
                base::FormatDuration(kMaxTaskInterval) + ")");
  }
}

}  // namespace

ValidationError ValidateAgentConfig(const AgentConfig& cfg) { return ValidateAgentConfig(cfg, ProcessEnv()); }

// Every check runs and appends to m, so all problems are reported together, in the order of the
// checks.
ValidationError ValidateAgentConfig(const AgentConfig& c, const EnvLookup& env) {
  std::vector<std::string> m;
  if (c.wrapper.enabled && c.wrapper.max_processes <= 0) {
    m.emplace_back("wrapper.max_processes must be >= 1 when wrapper is enabled");
  }
  if (base::TrimSpace(c.tenant_id).empty()) m.emplace_back("tenant_id must not be empty");
  if (base::TrimSpace(c.agent_id).empty()) m.emplace_back("agent_id must not be empty");
  if (c.policy_refresh_interval <= Duration::zero()) m.emplace_back("policy_refresh_interval must be > 0");
  if (c.discovery.scan_interval <= Duration::zero()) m.emplace_back("discovery.scan_interval must be > 0");
  CheckTaskInterval("discovery.scan_interval", c.discovery.scan_interval, m);
  if (c.discovery.config_paths.empty()) m.emplace_back("discovery.config_paths must not be empty");
  CheckTaskInterval("endpoint_probe.scan_interval", c.endpoint_probe.scan_interval, m);
  CheckTaskInterval("endpoint_probe.report_interval", c.endpoint_probe.report_interval, m);
  // An empty address is not checked here.
  if (!c.control_plane.address.empty()) CheckDialAddress("control_plane.address", c.control_plane.address, m);
  // The database checks run only when a URL is set, so max_conns may be anything without one.
  if (!c.database.url.empty()) {
    CheckURL("database.url", c.database.url, m);
    if (c.database.max_conns <= 0) m.emplace_back("database.max_conns must be >= 1 when database.url is configured");
  }

  // Trimmed and lower-cased before comparing, so " OpenAI " selects openai, though an error
  // message quotes the raw value.
  const std::string provider = base::ToLower(base::TrimSpace(c.semantic.provider));
  const bool has_endpoint = !base::TrimSpace(c.semantic.endpoint).empty();
  if (provider.empty() || provider == "stub") {
    // nothing to check
  } else if (provider == "http") {
    if (!has_endpoint) {
      m.emplace_back("semantic.endpoint is required when semantic.provider=http");
    } else {
      CheckURL("semantic.endpoint", c.semantic.endpoint, m);
    }
  } else if (provider == "openai") {
    // For openai the endpoint is optional and checked only when given.
    if (has_endpoint) CheckURL("semantic.endpoint", c.semantic.endpoint, m);
  } else {
    m.push_back("semantic.provider " + base::Quote(c.semantic.provider) + " is not valid (use: stub, http, openai)");
  }
  // A zero timeout is allowed; only negative ones are refused.
  if (c.semantic.timeout < Duration::zero()) m.emplace_back("semantic.timeout must not be negative");

  // Lower-cased but not trimmed, so "Info" passes while " info" is refused; the empty level
  // passes.
  const std::string level = base::ToLower(c.telemetry.log_level);
  if (!level.empty() && level != "debug" && level != "info" && level != "warn" && level != "error") {
    m.push_back("telemetry.log_level " + base::Quote(c.telemetry.log_level) +
                " is not valid (use: debug, info, warn, error)");
  }
  const std::string format = base::ToLower(c.telemetry.log_format);
  if (!format.empty() && format != "json" && format != "text") {
    m.push_back("telemetry.log_format " + base::Quote(c.telemetry.log_format) + " is not valid (use: json, text)");
  }

  // These checks add to the other messages instead of replacing them.
  if (IsProduction(env)) {
    CheckProductionIdentity("agent", c.tenant_id, c.agent_id, m);
    if (c.control_plane.insecure) {
      m.emplace_back(
          "control_plane.insecure must be false in production \xE2\x80\x94 plaintext gRPC leaks bearer tokens on the "
          "wire (set ORVEL_ENV=dev to override)");
    }
  }
  return ValidationError(std::move(m));
}

base::Result<AgentConfig> LoadAgentConfig(std::string_view path) { return LoadAgentConfig(path, ProcessEnv()); }

// With an empty path neither the file nor any environment override is applied, since overrides act
// only through Apply; the defaults are still validated.
base::Result<AgentConfig> LoadAgentConfig(std::string_view path, const EnvLookup& env) {
  AgentConfig cfg = DefaultAgentConfig();
  if (!path.empty()) {
    auto file = ReadConfigFile(path);
    if (!file.ok()) return Error::Wrap(file.error(), "config: read " + base::Quote(path));
    if (Status s = Apply(*file, env, cfg); !s.ok()) return Error::Wrap(s.error(), "config: unmarshal");
  }
  // All validation messages come back as one error, with Text as its message under the "config"
  // prefix.
  if (ValidationError v = ValidateAgentConfig(cfg, env); v.HasErrors()) {
    return Error::Wrap(Error::New(v.Text()), "config");
  }
  return cfg;
}

}  // namespace orvel::config
