/*
 * Tests the agent configuration loader and validator through their public functions, handing every
 * call an explicit environment map so no real process variable is read. A fixture writes
 * configuration text into a temporary folder and passes the path to LoadAgentConfig. Loading tests
 * compare the result with DefaultAgentConfig plus the expected changes, or compare the whole error
 * text with its "config: read", "config: unmarshal" or "config: config validation failed" prefix.
 * Validation tests start from the defaults, change fields, and compare the ordered messages
 * ValidateAgentConfig returns. One table of equivalent files in four formats feeds both format
 * tests, so every parser meets the same expectations.
 */
#include "internal/config/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/base/temp_dir.h"

namespace orvel::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Copies the ordered map into the iterator range base::MapEnv takes, so each test can state its
// variables inline; an empty map sets nothing, which leaves validation out of production mode and
// applies no override.
EnvLookup MapEnv(const Env& vars) { return base::MapEnv({vars.begin(), vars.end()}); }

// A temporary folder for configuration files, removed afterwards.
class AgentConfigTest : public ::testing::Test {
 protected:
  // Writes in binary mode so line endings stay exactly as given, and returns the full path for
  // LoadAgentConfig; writing the same name again replaces the earlier file, as the conversion
  // cases do with conv.yaml.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The unnamed stream is flushed and closed at the end of this statement, before the path is
    // returned and the loader opens the file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Declared before dir_, so it is constructed first and dir_ can be initialised from its path;
  // swapping the two members would read the path of an object not yet built.
  base::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

// ---- loading ----

// The same settings in each format. Keys are spelt in varied case; the file
// sets neither control_plane.address nor redis.url.
struct FormatCase {
  // Only the extension chooses the parser; the JSON entry's capital extension shows the match
  // ignores case.
  std::string file;
  // The env format flattens nesting into dotted keys and writes lists as comma-separated text;
  // unknown_block shows that keys with no matching field are skipped rather than refused.
  std::string text;
};

// Section order varies between formats (the TOML text puts unknown_block first) and so does key
// case, so a pass shows that neither order nor case decides the result.
const FormatCase kFormats[] = {
    {"agent.yaml",
     "Tenant_ID: t-file\n"
     "agent_name: file-agent\n"
     "Control_Plane:\n"
     "  timeout: 1m30s\n"
     "  insecure: false\n"
     "  TLS:\n"
     "    enabled: true\n"
     "    ca_file: /etc/ca.pem\n"
     "database:\n"
     "  max_conns: 7\n"
     "discovery:\n"
     "  config_paths: [/x.json, /y.json]\n"
     "  scan_interval: 45\n"
     "telemetry:\n"
     "  log_level: WARN\n"
     "unknown_block:\n"
     "  anything: [1, 2]\n"},
    {"agent.JSON",
     R"({"TENANT_ID": "t-file", "agent_name": "file-agent",
         "control_plane": {"timeout": "1m30s", "insecure": false, "tls": {"Enabled": true, "ca_file": "/etc/ca.pem"}},
         "database": {"max_conns": 7},
         "discovery": {"config_paths": ["/x.json", "/y.json"], "scan_interval": 45},
         "telemetry": {"log_level": "WARN"},
         "unknown_block": {"anything": [1, 2]}})"},
    {"agent.toml",
     "tenant_id = \"t-file\"\n"
     "agent_name = \"file-agent\"\n"
     "[unknown_block]\n"
     "anything = [1, 2]\n"
     "[Control_Plane]\n"
     "timeout = \"1m30s\"\n"
     "insecure = false\n"
     "[Control_Plane.tls]\n"
     "enabled = true\n"
     "ca_file = \"/etc/ca.pem\"\n"
     "[DATABASE]\n"
     "max_conns = 7\n"
     "[discovery]\n"
     "config_paths = [\"/x.json\", \"/y.json\"]\n"
     "scan_interval = 45\n"
     "[telemetry]\n"
     "log_level = \"WARN\"\n"},
    {"agent.env",
     "TENANT_ID=t-file\n"
     "agent_name=file-agent\n"
     "control_plane.timeout=1m30s\n"
     "control_plane.insecure=false\n"
     "control_plane.tls.enabled=true\n"
     "control_plane.tls.ca_file=/etc/ca.pem\n"
     "database.max_conns=7\n"
     "DISCOVERY.CONFIG_PATHS=/x.json,/y.json\n"
     "discovery.scan_interval=45\n"
     "telemetry.log_level=WARN\n"
     "unknown_block.anything=1\n"},
};

// Fields no file sets, such as agent_id, control_plane.address, min_conns and redis.url, must keep
// their defaults, which shows the file is laid over the defaults rather than replacing them.
TEST_F(AgentConfigTest, EachFormatGivesTheSameConfig) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.file);
    // An empty environment, so any difference from want comes from the file alone.
    auto cfg = LoadAgentConfig(Write(f.file, f.text), MapEnv({}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    AgentConfig want = DefaultAgentConfig();
    want.tenant_id = "t-file";
    want.agent_name = "file-agent";
    // The text "1m30s" is read as a duration: one minute plus thirty seconds gives 90s.
    want.control_plane.timeout = 90s;
    want.control_plane.insecure = false;
    want.control_plane.tls.enabled = true;
    want.control_plane.tls.ca_file = "/etc/ca.pem";
    want.database.max_conns = 7;
    want.discovery.config_paths = {"/x.json", "/y.json"};
    want.discovery.scan_interval = 45ns;  // a plain integer counts nanoseconds
    want.telemetry.log_level = "WARN";

    EXPECT_EQ(cfg->tenant_id, want.tenant_id);
    EXPECT_EQ(cfg->agent_id, want.agent_id);
    EXPECT_EQ(cfg->agent_name, want.agent_name);
    EXPECT_EQ(cfg->control_plane.address, want.control_plane.address);
    EXPECT_EQ(cfg->control_plane.timeout, want.control_plane.timeout);
    EXPECT_EQ(cfg->control_plane.insecure, want.control_plane.insecure);
    EXPECT_EQ(cfg->control_plane.tls.enabled, want.control_plane.tls.enabled);
    EXPECT_EQ(cfg->control_plane.tls.ca_file, want.control_plane.tls.ca_file);
    EXPECT_EQ(cfg->database.max_conns, want.database.max_conns);
    EXPECT_EQ(cfg->database.min_conns, want.database.min_conns);
    EXPECT_EQ(cfg->database.max_conn_lifetime, want.database.max_conn_lifetime);
    EXPECT_EQ(cfg->redis.url, want.redis.url);
    EXPECT_EQ(cfg->discovery.config_paths, want.discovery.config_paths);
    EXPECT_EQ(cfg->discovery.scan_interval, want.discovery.scan_interval);
    EXPECT_EQ(cfg->telemetry.log_level, want.telemetry.log_level);
    EXPECT_EQ(cfg->telemetry.log_format, want.telemetry.log_format);
    EXPECT_EQ(cfg->semantic.timeout, want.semantic.timeout);
    EXPECT_EQ(cfg->wrapper.max_processes, want.wrapper.max_processes);
  }
}

// A TARNIX_AGENT_ variable is named by upper-casing the dotted key and turning dots into
// underscores, e.g. control_plane.tls.enabled becomes TARNIX_AGENT_CONTROL_PLANE_TLS_ENABLED; it
// is consulted only for keys the file sets.
TEST_F(AgentConfigTest, OverridesApplyOnlyToKeysTheFileSets) {
  const Env env = {
      {"TARNIX_AGENT_TENANT_ID", "t-env"},                          // the file sets it: wins
      {"TARNIX_AGENT_AGENT_NAME", ""},                              // set but empty: ignored
      {"TARNIX_AGENT_DISCOVERY_CONFIG_PATHS", "/a.json, /b.json"},  // blanks stay part of the items
      {"TARNIX_AGENT_CONTROL_PLANE_TIMEOUT", "250ms"},
      {"TARNIX_AGENT_CONTROL_PLANE_TLS_ENABLED", "false"},
      {"TARNIX_AGENT_DATABASE_MAX_CONNS", "9"},
      {"TARNIX_AGENT_CONTROL_PLANE_ADDRESS", "10.9.9.9:1"},  // not in the file: no effect
      {"TARNIX_AGENT_REDIS_URL", "redis://elsewhere:6379"},  // likewise
      {"TARNIX_AGENT_AGENT_ID", "a-env"},                    // likewise
  };
  // The same environment is applied to each format, so the override rule is shown not to depend on
  // the parser.
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.file);
    auto cfg = LoadAgentConfig(Write(f.file, f.text), MapEnv(env));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->tenant_id, "t-env");
    EXPECT_EQ(cfg->agent_name, "file-agent");
    // Splitting "/a.json, /b.json" at the comma gives "/a.json" and " /b.json"; items are not
    // trimmed.
    EXPECT_EQ(cfg->discovery.config_paths, (std::vector<std::string>{"/a.json", " /b.json"}));
    EXPECT_EQ(cfg->control_plane.timeout, 250ms);
    EXPECT_FALSE(cfg->control_plane.tls.enabled);
    EXPECT_EQ(cfg->database.max_conns, 9);
    // The address, Redis URL and agent id keep their defaults because no format's file sets those
    // keys, although matching variables are present.
    EXPECT_EQ(cfg->control_plane.address, "127.0.0.1:9090");
    EXPECT_EQ(cfg->redis.url, "redis://localhost:6379");
    EXPECT_EQ(cfg->agent_id, "00000000-0000-0000-0000-000000000002");
  }
}

// With an empty path no key counts as set, so even a present TARNIX_AGENT_TENANT_ID is ignored;
// the rest of the test pins every default so a changed default shows up here.
TEST_F(AgentConfigTest, NoFileGivesTheDefaultsAndConsultsNoOverride) {
  auto cfg = LoadAgentConfig("", MapEnv({{"TARNIX_AGENT_TENANT_ID", "t-env"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const AgentConfig d = DefaultAgentConfig();
  // Checks the loaded value, not just the default, to prove the override was not consulted.
  EXPECT_EQ(cfg->tenant_id, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(d.tenant_id, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(d.agent_id, "00000000-0000-0000-0000-000000000002");
  EXPECT_EQ(d.agent_name, "dev-agent");
  EXPECT_EQ(d.control_plane.address, "127.0.0.1:9090");
  EXPECT_EQ(d.control_plane.timeout, 10s);
  EXPECT_TRUE(d.control_plane.insecure);
  EXPECT_FALSE(d.control_plane.tls.enabled);
  EXPECT_FALSE(d.control_plane.insecure_skip_tls_verify);
  EXPECT_TRUE(d.database.url.empty());
  EXPECT_EQ(d.database.max_conns, 5);
  EXPECT_EQ(d.database.min_conns, 1);
  EXPECT_EQ(d.database.max_conn_lifetime, 30min);
  EXPECT_EQ(d.database.max_conn_idle_time, 5min);
  EXPECT_EQ(d.redis.url, "redis://localhost:6379");
  EXPECT_FALSE(d.redis.sentinel.enabled);
  EXPECT_EQ(d.redis.pool_size, 5);
  // Fields the defaults leave unset are zero, such as the Redis dial timeout, the eBPF buffer size
  // and both probe intervals.
  EXPECT_EQ(d.redis.dial_timeout, 0ns);
  EXPECT_EQ(d.discovery.config_paths, (std::vector<std::string>{"~/.cursor/mcp.json", "~/.claude.json",
                                                                "~/.config/claude/claude_desktop_config.json",
                                                                "~/.config/Code/User/settings.json"}));
  EXPECT_EQ(d.discovery.scan_interval, 30s);
  EXPECT_TRUE(d.wrapper.enabled);
  EXPECT_EQ(d.wrapper.max_processes, 10);
  EXPECT_EQ(d.policy_refresh_interval, 30s);
  EXPECT_EQ(d.telemetry.service_name, "tarnix-agent");
  EXPECT_EQ(d.telemetry.log_level, "info");
  EXPECT_EQ(d.telemetry.log_format, "json");
  EXPECT_EQ(d.semantic.provider, "stub");
  EXPECT_EQ(d.semantic.timeout, 2s);
  EXPECT_TRUE(d.semantic.fallback_to_stub);
  EXPECT_FALSE(d.ebpf.enabled);
  EXPECT_EQ(d.ebpf.event_buffer_size, 0);
  EXPECT_FALSE(d.endpoint_probe.enabled);
  EXPECT_EQ(d.endpoint_probe.scan_interval, 0ns);
  EXPECT_EQ(d.endpoint_probe.report_interval, 0ns);
}

// Shows how YAML scalars convert: text keeps its written form, a null leaves the default yet still
// counts as set, durations take unit strings including fractions and "us", plain integers count
// nanoseconds, booleans accept forms like FALSE and t, a single string splits into a list at
// commas, list items of any scalar become text, and a quoted "+4096" becomes an integer.
TEST_F(AgentConfigTest, ValuesConvertToTheFieldType) {
  const std::string path = Write("values.yaml",
                                 "tenant_id: 0123\n"  // text as written
                                 "agent_id: ~\n"      // null keeps the default
                                 "control_plane:\n"
                                 "  timeout: 1h30m\n"
                                 "  insecure: FALSE\n"
                                 "database:\n"
                                 "  max_conn_lifetime: -5\n"
                                 "  max_conn_idle_time: 0\n"
                                 "redis:\n"
                                 "  pool_size: -3\n"
                                 "  sentinel:\n"
                                 "    enabled: t\n"
                                 "    sentinel_addrs: 'a:1,b:2'\n"
                                 "discovery:\n"
                                 "  config_paths: [/one, 2, true]\n"
                                 "ebpf:\n"
                                 "  event_buffer_size: '+4096'\n"
                                 "endpoint_probe:\n"
                                 "  scan_interval: 1.5s\n"
                                 "  report_interval: 2us\n");
  // The file gives agent_id as null, which keeps the default but still marks the key as set, so
  // this variable is applied.
  auto cfg = LoadAgentConfig(path, MapEnv({{"TARNIX_AGENT_AGENT_ID", "a-env"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->tenant_id, "0123");
  EXPECT_EQ(cfg->agent_id, "a-env");  // the file mentions the key, so the override applies
  // "1h30m" adds one hour and thirty minutes, giving 90min.
  EXPECT_EQ(cfg->control_plane.timeout, 90min);
  EXPECT_FALSE(cfg->control_plane.insecure);
  // A negative integer is accepted as -5ns, and loading still succeeds, so validation puts no
  // lower bound on max_conn_lifetime.
  EXPECT_EQ(cfg->database.max_conn_lifetime, -5ns);
  EXPECT_EQ(cfg->database.max_conn_idle_time, 0ns);
  EXPECT_EQ(cfg->redis.pool_size, -3);
  EXPECT_TRUE(cfg->redis.sentinel.enabled);
  // 'a:1,b:2' is one quoted YAML string, split at the comma into two addresses.
  EXPECT_EQ(cfg->redis.sentinel.sentinel_addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(cfg->discovery.config_paths, (std::vector<std::string>{"/one", "2", "true"}));
  EXPECT_EQ(cfg->ebpf.event_buffer_size, 4096);
  EXPECT_EQ(cfg->endpoint_probe.scan_interval, 1500ms);
  EXPECT_EQ(cfg->endpoint_probe.report_interval, 2us);

  // JSON numbers: whole floats count, durations as numbers count nanoseconds;
  // an empty text is the empty list, which validation then refuses.
  auto json = LoadAgentConfig(Write("values.json", R"({"database": {"max_conns": 12.0, "max_conn_lifetime": 1000},
      "discovery": {"config_paths": ""}, "agent_name": 42, "wrapper": {"enabled": 0}})"),
                              MapEnv({}));
  // The only failure is the empty list; the other values in this file converted, as the next load
  // shows.
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message(), "config: config validation failed:\n  - discovery.config_paths must not be empty");
  // The same values without config_paths: 12.0 is a whole float and becomes 12, the number 1000
  // becomes 1000ns, 42 becomes the text "42", and 0 becomes false.
  auto json_ok = LoadAgentConfig(Write("values2.json", R"({"database": {"max_conns": 12.0, "max_conn_lifetime": 1000},
      "agent_name": 42, "wrapper": {"enabled": 0}})"),
                                 MapEnv({}));
  ASSERT_TRUE(json_ok.ok()) << json_ok.error().message();
  EXPECT_EQ(json_ok->database.max_conns, 12);
  EXPECT_EQ(json_ok->database.max_conn_lifetime, 1000ns);
  EXPECT_EQ(json_ok->agent_name, "42");
  EXPECT_FALSE(json_ok->wrapper.enabled);
}

// Each case fails while reading: an unsupported extension, a missing file, a syntax error or a
// directory, all wrapped as "config: read" plus the quoted path.
TEST_F(AgentConfigTest, ReadFailuresComeBeforeValidation) {
  const std::string missing = (dir_ / "absent.yaml").string();
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {Write("agent.ini", "[x]\ntenant_id = \n"), "unsupported config type \"ini\""},
      {Write("agent", "tenant_id: x\n"), "unsupported config type \"\""},
      {missing, "open " + missing + ": no such file or directory"},
      {Write("bad.json", "{\"tenant_id\": }"), "json: invalid character '}' in JSON input"},
      {Write("bad.yml", "tenant_id: [x\n"), ""},
      {Write("bad.toml", "tenant_id = \n"), ""},
      {Write("bad.dotenv", "tenant_id\n"), "dotenv: line 1: expected KEY=VALUE"},
  };
  // Production would also fail validation; read errors come first.
  const EnvLookup env = MapEnv({{"ORVEL_ENV", "production"}});
  for (const auto& c : cases) {
    auto cfg = LoadAgentConfig(c.path, env);
    ASSERT_FALSE(cfg.ok()) << c.path;
    // The path is quoted in double quotes inside the prefix, so comparing the leading part pins
    // both the wording and the quoting.
    const std::string prefix = "config: read \"" + c.path + "\": ";
    EXPECT_EQ(cfg.error().message().substr(0, prefix.size()), prefix);
    if (!c.want.empty()) {
      EXPECT_EQ(cfg.error().message(), prefix + c.want);
    }
  }
  // The name ends in .yaml, so the type check passes and the failure comes from reading a
  // directory; that error repeats the path after "read".
  std::filesystem::create_directory(dir_ / "folder.yaml");
  auto folder = LoadAgentConfig((dir_ / "folder.yaml").string(), env);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "config: read \"" + (dir_ / "folder.yaml").string() + "\": read " +
                                          (dir_ / "folder.yaml").string() + ": is a directory");
}

// Conversion failures stop the load with "config: unmarshal: " and a message naming the dotted key
// and the target type; an override goes through the same conversion, so a bad variable fails just
// as a bad file value does.
TEST_F(AgentConfigTest, ConversionFailuresStopTheLoad) {
  struct Case {
    std::string text;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"control_plane:\n  timeout: soon\n",
       {},
       R"(cannot parse 'control_plane.timeout' as duration: time: invalid duration "soon")"},
      {"control_plane:\n  timeout: 5\n",
       {{"TARNIX_AGENT_CONTROL_PLANE_TIMEOUT", "5 parsecs"}},
       R"(cannot parse 'control_plane.timeout' as duration: time: unknown unit " parsecs" in duration "5 parsecs")"},
      {"database:\n  max_conns: 5\n",
       {{"TARNIX_AGENT_DATABASE_MAX_CONNS", "abc"}},
       R"(cannot parse 'database.max_conns' as int32: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"database:\n  max_conns: 3000000000\n",
       {},
       R"(cannot parse 'database.max_conns' as int32: strconv.ParseInt: parsing "3000000000": value out of range)"},
      {"wrapper:\n  max_processes: 2.5\n",
       {},
       R"(cannot parse 'wrapper.max_processes' as int: strconv.ParseInt: parsing "2.5": invalid syntax)"},
      {"control_plane:\n  insecure: yes\n",
       {},
       R"(cannot parse 'control_plane.insecure' as bool: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"control_plane: 5\n", {}, "'control_plane' expected a mapping, got string"},
      {"redis:\n  sentinel: [a]\n", {}, "'redis.sentinel' expected a mapping, got array"},
      {"tenant_id: {a: b}\n", {}, "'tenant_id' expected text, got object"},
      {"discovery:\n  config_paths: [[a]]\n", {}, "'discovery.config_paths' expected a list of text, got array"},
      {"agent_name: [a]\n", {}, "'agent_name' expected text, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case reuses conv.yaml; Write replaces the earlier text each round.
    auto cfg = LoadAgentConfig(Write("conv.yaml", c.text), MapEnv(c.env));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "config: unmarshal: " + c.want);
  }
  // Numbers beyond the signed range in a JSON file.
  auto huge =
      LoadAgentConfig(Write("conv.json", R"({"wrapper": {"max_processes": 18446744073709551615}})"), MapEnv({}));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "config: unmarshal: cannot parse 'wrapper.max_processes' as int: strconv.ParseInt: parsing "
            "\"18446744073709551615\": value out of range");
  // One below the smallest int32, -2147483648, so min_conns, an int32 field, refuses it.
  auto negative = LoadAgentConfig(Write("conv.json", R"({"database": {"min_conns": -2147483649}})"), MapEnv({}));
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message(),
            "config: unmarshal: cannot parse 'database.min_conns' as int32: strconv.ParseInt: parsing "
            "\"-2147483649\": value out of range");

  // An override replaces a value the file got wrong.
  auto fixed = LoadAgentConfig(Write("conv.yaml", "tenant_id: {a: b}\n"), MapEnv({{"TARNIX_AGENT_TENANT_ID", "t"}}));
  ASSERT_TRUE(fixed.ok()) << fixed.error().message();
  EXPECT_EQ(fixed->tenant_id, "t");
}

// Loading runs validation after a successful read and conversion; a database URL with max_conns 0
// fails the pool-size check.
TEST_F(AgentConfigTest, LoadedFileIsValidated) {
  auto cfg = LoadAgentConfig(Write("db.yaml", "database:\n  url: postgres://orvel@localhost/orvel\n  max_conns: 0\n"),
                             MapEnv({}));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "config: config validation failed:\n  - database.max_conns must be >= 1 when database.url is configured");

  // " PROD " with blanks and capitals still turns on production checks, so the mode word is
  // compared after trimming and ignoring case, and "prod" counts as well as "production".
  auto prod = LoadAgentConfig("", MapEnv({{"ORVEL_ENV", " PROD "}}));
  ASSERT_FALSE(prod.ok());
  EXPECT_EQ(prod.error().message(),
            "config: config validation failed:\n"
            "  - tenant_id is the placeholder value; agent must not start with it in production "
            "(set ORVEL_ENV=dev to override for local testing)\n"
            "  - agent_id is the placeholder value; agent must not start with it in production\n"
            "  - control_plane.insecure must be false in production \xE2\x80\x94 plaintext gRPC leaks bearer tokens on "
            "the wire (set ORVEL_ENV=dev to override)");

  // Setting both ids away from their placeholders and insecure to false clears all three
  // production checks.
  auto prod_ok = LoadAgentConfig(Write("prod.env", "tenant_id=t-1\nagent_id=a-1\ncontrol_plane.insecure=false\n"),
                                 MapEnv({{"ORVEL_ENV", "prod"}}));
  ASSERT_TRUE(prod_ok.ok()) << prod_ok.error().message();
}

// ---- validation ----

TEST(ValidateAgentConfigTest, DefaultsPassInDevelopment) {
  // Neither an absent ORVEL_ENV nor "staging" turns on the production checks, so the defaults
  // pass.
  EXPECT_FALSE(ValidateAgentConfig(DefaultAgentConfig(), MapEnv({})).HasErrors());
  EXPECT_FALSE(ValidateAgentConfig(DefaultAgentConfig(), MapEnv({{"ORVEL_ENV", "staging"}})).HasErrors());
}

// Fails every check at once; the wanted list gives the fixed check order, with the production
// insecure check last. The placeholder checks stay silent because the ids are blank or empty, not
// the placeholders.
TEST(ValidateAgentConfigTest, EveryCheckInOrder) {
  AgentConfig c = DefaultAgentConfig();
  c.wrapper.max_processes = 0;
  // Blanks and a tab alone count as empty, so the emptiness check trims first.
  c.tenant_id = " \t";
  c.agent_id = "";
  c.policy_refresh_interval = 0ns;
  c.discovery.scan_interval = -1s;
  c.discovery.config_paths.clear();
  c.database.url = "postgres://db:port/x";
  c.database.max_conns = 0;
  c.semantic.provider = " Bogus ";
  c.semantic.timeout = -1ns;
  c.telemetry.log_level = "warning";
  c.telemetry.log_format = "xml";
  // 99999 is above the top port, 65535.
  c.control_plane.address = "127.0.0.1:99999";
  const ValidationError v = ValidateAgentConfig(c, MapEnv({{"ORVEL_ENV", "production"}}));
  ASSERT_TRUE(v.HasErrors());
  const std::vector<std::string> want = {
      "wrapper.max_processes must be >= 1 when wrapper is enabled",
      "tenant_id must not be empty",
      "agent_id must not be empty",
      "policy_refresh_interval must be > 0",
      "discovery.scan_interval must be > 0",
      "discovery.config_paths must not be empty",
      R"(control_plane.address "127.0.0.1:99999" is not valid: port 99999 is out of range (1 to 65535))",
      R"(database.url "postgres://db:port/x" is not a valid URL: parse "postgres://db:port/x": invalid port ":port" after host)",
      "database.max_conns must be >= 1 when database.url is configured",
      R"(semantic.provider " Bogus " is not valid (use: stub, http, openai))",
      "semantic.timeout must not be negative",
      R"(telemetry.log_level "warning" is not valid (use: debug, info, warn, error))",
      R"(telemetry.log_format "xml" is not valid (use: json, text))",
      "control_plane.insecure must be false in production \xE2\x80\x94 plaintext gRPC leaks bearer tokens on the wire "
      "(set ORVEL_ENV=dev to override)",
  };
  EXPECT_EQ(v.messages(), want);
  // Text() is the header followed by each message on its own line after "\n  - ".
  std::string text = "config validation failed:";
  for (const auto& m : want) text += "\n  - " + m;
  EXPECT_EQ(v.Text(), text);
}

// Each form in which a password used to show, whole or in part: the value
// is quoted with "xxxxx" in the password's place, and nothing the URL parser
// echoes of it shows.
TEST(ValidateAgentConfigTest, URLMessagesShowNoPieceOfThePassword) {
  // For each URL form, the message must start with the masked quote, and no listed fragment of the
  // password may appear anywhere in it, including the parse error the message repeats.
  struct Case {
    const char* url;
    std::vector<const char*> pieces;
    const char* shown;  // the value as the message quotes it
  } cases[] = {
      {"password=50%off", {"50%off", "%of", "50"}, R"("password=xxxxx")"},
      {"postgres://h:bad/db?password=Zq7Wk9", {"Zq7", "Wk9"}, R"("postgres://h:bad/db?password=xxxxx")"},
      {"postgres://u:Zq7/Wk9@h:bad/db", {"Zq7", "Wk9"}, R"("postgres://u:xxxxx@h:bad/db")"},
      {"postgres://u:Zq7?Wk9@h:bad/db", {"Zq7", "Wk9"}, R"("postgres://u:xxxxx@h:bad/db")"},
      {"postgres://u:Zq7#Wk9@h:bad/db", {"Zq7", "Wk9"}, R"("postgres://u:xxxxx@h:bad/db")"},
      {"postgres://u:a@h:bad/database", {}, R"("postgres://u:xxxxx@h:bad/database")"},
  };
  for (const auto& c : cases) {
    AgentConfig cfg = DefaultAgentConfig();
    cfg.database.url = c.url;
    std::string text;
    const ValidationError found = ValidateAgentConfig(cfg, MapEnv({}));
    for (const auto& m : found.messages()) {
      // Keeps the last message that starts with "database.url "; the others are ignored.
      if (m.rfind("database.url ", 0) == 0) text = m;
    }
    ASSERT_FALSE(text.empty()) << c.url;
    // rfind at position 0 returning 0 is a prefix test.
    EXPECT_EQ(text.rfind(std::string("database.url ") + c.shown + " is not a valid URL: ", 0), 0u) << text;
    for (const char* piece : c.pieces) EXPECT_EQ(text.find(piece), std::string::npos) << c.url << ": " << text;
  }
}

// Each case starts from fresh defaults, in development unless env names a mode, and expects
// exactly the listed messages.
TEST(ValidateAgentConfigTest, SingleChecks) {
  struct Case {
    std::string name;
    std::function<void(AgentConfig&)> change;
    std::vector<std::string> want;
    Env env = {};
  };
  const Case cases[] = {
      {"wrapper off allows zero processes",
       [](AgentConfig& c) { c.wrapper = {.enabled = false, .max_processes = 0}; },
       {}},
      {"nanosecond scan interval passes", [](AgentConfig& c) { c.discovery.scan_interval = 45ns; }, {}},
      // Periods so long that adding or multiplying them would overflow.
      {"intervals of a year pass",
       [](AgentConfig& c) {
         // One year is 8760h, the limit the messages name; equal to the limit passes.
         c.discovery.scan_interval = 8760h;
         c.endpoint_probe.scan_interval = 8760h;
         c.endpoint_probe.report_interval = 8760h;
       },
       {}},
      {"intervals of a million hours",
       [](AgentConfig& c) {
         // Above the one-year limit, each interval is reported with its own value.
         c.discovery.scan_interval = 1000000h;
         c.endpoint_probe.scan_interval = 1000000h;
         // 2562047h is the largest whole number of hours a signed 64-bit nanosecond count holds:
         // 2562047 × 3.6e12 ns is about 9.2233692e18, just under about 9.2233720e18.
         c.endpoint_probe.report_interval = 2562047h;
       },
       {"discovery.scan_interval 1000000h0m0s is too long (at most 8760h0m0s)",
        "endpoint_probe.scan_interval 1000000h0m0s is too long (at most 8760h0m0s)",
        "endpoint_probe.report_interval 2562047h0m0s is too long (at most 8760h0m0s)"}},
      // The daemon's address, read as the daemon reads its flags.
      {"control plane address in IPv6", [](AgentConfig& c) { c.control_plane.address = "[::1]:9090"; }, {}},
      {"no control plane address", [](AgentConfig& c) { c.control_plane.address = ""; }, {}},
      {"control plane port that would wrap around",
       [](AgentConfig& c) { c.control_plane.address = "127.0.0.1:84536"; },
       {R"(control_plane.address "127.0.0.1:84536" is not valid: port 84536 is out of range (1 to 65535))"}},
      {"control plane port by name",
       [](AgentConfig& c) { c.control_plane.address = "localhost:grpc"; },
       {R"(control_plane.address "localhost:grpc" is not valid: port "grpc" is not a number)"}},
      {"control plane address without a port",
       [](AgentConfig& c) { c.control_plane.address = "127.0.0.1"; },
       {R"(control_plane.address "127.0.0.1" is not valid: missing port)"}},
      {"control plane address without a host",
       [](AgentConfig& c) { c.control_plane.address = ":9090"; },
       {R"(control_plane.address ":9090" is not valid: a host is required)"}},
      {"control plane port 0",
       [](AgentConfig& c) { c.control_plane.address = "127.0.0.1:0"; },
       {R"(control_plane.address "127.0.0.1:0" is not valid: port 0 is out of range (1 to 65535))"}},
      {"max_conns 0 without a database", [](AgentConfig& c) { c.database.max_conns = 0; }, {}},
      {"max_conns 0 with a database",
       [](AgentConfig& c) {
         // With a URL set, max_conns 0 fails; without one the same value passes.
         c.database.url = "postgres://localhost/orvel";
         c.database.max_conns = 0;
       },
       {"database.max_conns must be >= 1 when database.url is configured"}},
      {"database url that is a bare word", [](AgentConfig& c) { c.database.url = "orvel"; }, {}},
      {"bad database url hides its password",
       [](AgentConfig& c) { c.database.url = "postgres://orvel:s3cret%zz@db:port/x"; },
       {R"(database.url "postgres://orvel:xxxxx@db:port/x" is not a valid URL: parse "postgres://orvel:xxxxx@db:port/x": invalid port "xxxxx" after host)"}},
      {"empty provider", [](AgentConfig& c) { c.semantic.provider = ""; }, {}},
      {"openai without endpoint", [](AgentConfig& c) { c.semantic.provider = " OpenAI "; }, {}},
      {"openai with a bad endpoint",
       [](AgentConfig& c) {
         // An openai endpoint may be left out, but when given it must parse; the blank in the host
         // fails.
         c.semantic.provider = "openai";
         c.semantic.endpoint = "http://a b";
       },
       {R"(semantic.endpoint "http://a b" is not a valid URL: parse "http://a b": invalid character " " in host name)"}},
      {"http without endpoint",
       [](AgentConfig& c) {
         // The provider matches ignoring case, and an endpoint of only blanks counts as missing
         // for http.
         c.semantic.provider = "HTTP";
         c.semantic.endpoint = "  ";
       },
       {"semantic.endpoint is required when semantic.provider=http"}},
      {"http with a relative endpoint",
       [](AgentConfig& c) {
         // A relative endpoint parses, so only a URL parse error fails, not a missing scheme or
         // host.
         c.semantic.provider = "http";
         c.semantic.endpoint = "classifier";
       },
       {}},
      {"http with a bad endpoint",
       [](AgentConfig& c) {
         // A leading colon parses as an empty scheme, which fails as a missing protocol scheme.
         c.semantic.provider = "http";
         c.semantic.endpoint = ":9000";
       },
       {R"(semantic.endpoint ":9000" is not a valid URL: parse ":9000": missing protocol scheme)"}},
      {"zero semantic timeout", [](AgentConfig& c) { c.semantic.timeout = 0ns; }, {}},
      {"log level in capitals", [](AgentConfig& c) { c.telemetry.log_level = "WARN"; }, {}},
      {"empty log level and format",
       [](AgentConfig& c) {
         // Empty level and format pass, so only text that is set is checked against the allowed
         // words.
         c.telemetry.log_level = "";
         c.telemetry.log_format = "";
       },
       {}},
      {"log level with blanks is not trimmed",
       [](AgentConfig& c) { c.telemetry.log_level = " info"; },
       {R"(telemetry.log_level " info" is not valid (use: debug, info, warn, error))"}},
      {"log format in capitals", [](AgentConfig& c) { c.telemetry.log_format = "TEXT"; }, {}},
      {"production defaults",
       [](AgentConfig&) {},
       {"tenant_id is the placeholder value; agent must not start with it in production (set ORVEL_ENV=dev to "
        "override for local testing)",
        "agent_id is the placeholder value; agent must not start with it in production",
        "control_plane.insecure must be false in production \xE2\x80\x94 plaintext gRPC leaks bearer tokens on the "
        "wire (set ORVEL_ENV=dev to override)"},
       {{"ORVEL_ENV", "Production"}}},
      {"production compares the placeholders exactly",
       [](AgentConfig& c) {
         // Placeholders are compared exactly: a leading blank or a capital A makes a different
         // value, and insecure false clears the third check.
         c.tenant_id = " 00000000-0000-0000-0000-000000000001";
         c.agent_id = "00000000-0000-0000-0000-00000000000A";
         c.control_plane.insecure = false;
       },
       {},
       {{"ORVEL_ENV", "production"}}},
      {"rules-only production word is still production here",
       [](AgentConfig& c) { c.control_plane.insecure = false; },
       {"tenant_id is the placeholder value; agent must not start with it in production (set ORVEL_ENV=dev to "
        "override for local testing)",
        "agent_id is the placeholder value; agent must not start with it in production"},
       {{"ORVEL_ENV", "prod"}}},
  };
  // Each case changes a fresh copy of the defaults, so no change carries into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig cfg = DefaultAgentConfig();
    c.change(cfg);
    const ValidationError v = ValidateAgentConfig(cfg, MapEnv(c.env));
    EXPECT_EQ(v.messages(), c.want);
    // HasErrors must agree with whether any message is expected.
    EXPECT_EQ(v.HasErrors(), !c.want.empty());
  }
}

}  // namespace
}  // namespace orvel::config
