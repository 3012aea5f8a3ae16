/*
 * Turns each demo scenario id into a fixed list of steps and plays them against the database,
 * writing the tenant, agent, session, call, detection, approval, audit and process rows. Emit
 * finds the script. Play then ensures the baseline tenant, agent and server rows exist and visits
 * each step in order through a Writer, which turns the step into one INSERT or one pause. While a
 * script plays, Play keeps the current session id and every call id it has written. Detections and
 * approvals attach to the latest call, and an audit can name an earlier call by index. Pauses go
 * through the environment's sleeper, so the sleeper decides how long a run really takes.
 */
#include "internal/demo/script.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/uuid.h"
#include "internal/demo/scenario.h"

namespace orvel::demo {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// calls.verdict texts.
constexpr std::string_view kHealthy = R"({"decision":"allow","reason":"healthy"})";
// Each verdict is a JSON text stored as-is in calls.verdict. Its decision matches the decision of
// the Detect step that follows the same call in the scripts below.
constexpr std::string_view kDestructiveCommand = R"({"decision":"require_approval","reason":"destructive_command"})";
constexpr std::string_view kBulkDestructiveQuery =
    R"({"decision":"require_approval","reason":"bulk_destructive_query"})";
constexpr std::string_view kFingerprintMismatch = R"({"decision":"deny","reason":"fingerprint_mismatch"})";
constexpr std::string_view kImpersonation = R"({"decision":"deny","reason":"impersonation"})";
constexpr std::string_view kPromptInjection =
    R"({"decision":"redact","reason":"prompt_injection","rule_id":"prompt_injection.exfil_email"})";
constexpr std::string_view kExfiltration = R"({"decision":"deny","reason":"exfiltration_attempt"})";
constexpr std::string_view kShadowAgent = R"({"decision":"monitor_only","reason":"shadow_agent"})";

// The steps a script is made of. Detections and approvals attach to the
// latest call of the script's session.
struct Pause {
  // Waited out through the environment's sleeper before the next step runs.
  base::Duration pause;
};
struct OpenSession {};
struct Call {
  // The call is written as one calls row; duration_ms is stored as the call's latency and is never
  // waited for.
  std::string_view method;
  std::string_view tool;
  std::string_view verdict;
  int64_t duration_ms;
};
struct Detect {
  std::string_view decision;
  std::string_view severity;
  double risk;
  std::string evidence;  // JSON object
};
struct RequestApproval {
  std::string_view tool;
  base::Duration lifetime;
};
struct Audit {
  std::string_view action;
  std::string_view resource_kind;
  std::string_view resource_id;
  int call_index = -1;  // >= 0: the resource is the script's call of this index instead
};
struct Process {
  // Becomes one agent_processes row on the demo host; the executable path and command line are
  // both built from name.
  std::string_view name;
  std::string_view classification;
  int pid;
};
using Step = std::variant<Pause, OpenSession, Call, Detect, RequestApproval, Audit, Process>;

// 32 random hexadecimal digits in UUID layout, without version bits.
std::string UuidLike() { return base::Uuid::NewRandom().String(); }

// The row writers, each failing with its own prefix.
class Writer {
 public:
  // Keeps references to the context and environment, so a Writer must not outlive the Play call
  // that creates it.
  Writer(const base::Context& ctx, const ScriptEnv& env) : ctx_(ctx), env_(env) {}

  // Every run calls this first. INSERT OR IGNORE lets a repeated run, or a run after another
  // scenario, keep the existing tenant, agent and server rows instead of failing on them. A
  // failing statement's error quotes the SQL that failed.
  base::Status EnsureBaseline() {
    static constexpr std::string_view kTenant = "INSERT OR IGNORE INTO tenants (id, name, slug) VALUES (?, ?, ?)";
    static constexpr std::string_view kAgent =
        "INSERT OR IGNORE INTO agents (id, tenant_id, name, kind, hostname, status) VALUES (?, ?, ?, ?, ?, ?)";
    static constexpr std::string_view kServer = "INSERT OR IGNORE INTO mcp_servers (id, tenant_id) VALUES (?, ?)";
    auto fail = [](std::string_view sql, const base::Error& err) {
      return base::Error::Wrap(err, "baseline " + base::Quote(sql));
    };
    if (auto r = env_.db->Exec(ctx_, kTenant, kDemoTenantID, "demo", "demo"); !r.ok()) return fail(kTenant, r.error());
    if (auto r = env_.db->Exec(ctx_, kAgent, kDemoAgentID, kDemoTenantID, "demo-coding-agent", "gateway", kDemoHostName,
                               "online");
        !r.ok()) {
      return fail(kAgent, r.error());
    }
    if (auto r = env_.db->Exec(ctx_, kServer, kDemoServerID, kDemoTenantID); !r.ok()) return fail(kServer, r.error());
    return base::OkStatus();
  }

  // The external id is "demo-" plus the first eight characters of the new id; an id starting
  // 3f2a9c1b-… gives demo-3f2a9c1b.
  base::Result<std::string> NewSession(std::string_view state) {
    std::string id = UuidLike();
    auto r = env_.db->Exec(ctx_,
                           "INSERT INTO sessions (id, tenant_id, agent_id, mcp_server_id, external_id, state) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           id, kDemoTenantID, kDemoAgentID, kDemoServerID, "demo-" + id.substr(0, 8), state);
    if (!r.ok()) return base::Error::Wrap(r.error(), "create session");
    return id;
  }

  // Returns the new call's id so the visitor can record it for later steps; called_at comes from
  // the environment's clock.
  base::Result<std::string> EmitCall(const std::string& session, const Call& c) {
    std::string id = UuidLike();
    auto r =
        env_.db->Exec(ctx_,
                      "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, verdict, "
                      "duration_ms, called_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      id, session, kDemoTenantID, kDemoServerID, c.method, c.tool, c.verdict, c.duration_ms, Now());
    if (!r.ok()) return base::Error::Wrap(r.error(), "emit call");
    return id;
  }

  base::Status EmitDetection(const std::string& session, const std::string& call, const Detect& d) {
    auto r = env_.db->Exec(ctx_,
                           "INSERT INTO detections (id, tenant_id, session_id, call_id, server_id, decision, "
                           "severity, risk_score, evidence, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           UuidLike(), kDemoTenantID, session, call, kDemoServerID, d.decision, d.severity, d.risk,
                           d.evidence, Now());
    if (!r.ok()) return base::Error::Wrap(r.error(), "emit detection");
    return base::OkStatus();
  }

  // Both timestamps come from one clock reading, so expires_at is exactly lifetime after
  // created_at. With a 90-second lifetime and now at 10:00:00, the approval expires at 10:01:30.
  base::Status EmitApproval(const std::string& session, const std::string& call, const RequestApproval& a) {
    const base::Time now = env_.clock->Now();
    auto r = env_.db->Exec(ctx_,
                           "INSERT INTO approvals (id, tenant_id, session_id, call_id, server_id, agent_id, "
                           "tool_name, status, expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           UuidLike(), kDemoTenantID, session, call, kDemoServerID, kDemoAgentID, a.tool, "pending",
                           now.Add(a.lifetime).FormatRFC3339(), now.FormatRFC3339());
    if (!r.ok()) return base::Error::Wrap(r.error(), "emit approval");
    return base::OkStatus();
  }

  // The actor kind is always "system". resource_id is either the step's fixed text or a call id
  // chosen by the visitor.
  base::Status EmitAudit(std::string_view action, std::string_view resource_kind, std::string_view resource_id) {
    auto r = env_.db->Exec(ctx_,
                           "INSERT INTO audit_events (id, tenant_id, actor_kind, action, resource_kind, "
                           "resource_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           UuidLike(), kDemoTenantID, "system", action, resource_kind, resource_id, Now());
    if (!r.ok()) return base::Error::Wrap(r.error(), "emit audit");
    return base::OkStatus();
  }

  // ppid is 1, and both seen timestamps come from one clock reading. For name "x", the executable
  // is /usr/local/bin/x and the command line is "x --serve".
  base::Status EmitAgentProcess(const Process& p) {
    const std::string now = Now();
    auto r = env_.db->Exec(ctx_,
                           "INSERT INTO agent_processes (id, tenant_id, host_id, host_name, host_os, pid, ppid, "
                           "executable, cmdline, classification, first_seen_at, last_seen_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           UuidLike(), kDemoTenantID, kDemoHostID, kDemoHostName, "darwin", p.pid, 1,
                           "/usr/local/bin/" + std::string(p.name), std::string(p.name) + " --serve", p.classification,
                           now, now);
    if (!r.ok()) return base::Error::Wrap(r.error(), "emit agent_process");
    return base::OkStatus();
  }

  // Delegates to the environment's sleeper, so a test sleeper can make scripted pauses pass
  // quickly.
  base::Status Sleep(base::Duration pause) { return env_.sleeper->Sleep(ctx_, pause); }

 private:
  std::string Now() const { return env_.clock->Now().FormatRFC3339(); }

  const base::Context& ctx_;
  const ScriptEnv& env_;
};

// Plays the steps after the baseline.
base::Status Play(const base::Context& ctx, const ScriptEnv& env, const std::vector<Step>& steps) {
  // Steps run strictly in order, and the first failing step ends the play with its error. Rows
  // already written stay, since nothing here removes them.
  Writer w(ctx, env);
  if (base::Status st = w.EnsureBaseline(); !st.ok()) return st;
  // Holds the id from the latest OpenSession. Each script opens its session before its first Call,
  // Detect or RequestApproval.
  std::string session;
  // Ids of every call written so far, in order, so an Audit's call_index counts calls from zero.
  std::vector<std::string> calls;
  struct Visitor {
    Writer& w;
    std::string& session;
    std::vector<std::string>& calls;

    base::Status operator()(const Pause& p) { return w.Sleep(p.pause); }
    base::Status operator()(const OpenSession&) {
      auto id = w.NewSession("ready");
      if (!id.ok()) return id.error();
      session = std::move(*id);
      return base::OkStatus();
    }
    base::Status operator()(const Call& c) {
      auto id = w.EmitCall(session, c);
      if (!id.ok()) return id.error();
      calls.push_back(std::move(*id));
      return base::OkStatus();
    }
    // Attaches to the most recent call, so a script must write at least one Call before any Detect
    // or RequestApproval.
    base::Status operator()(const Detect& d) { return w.EmitDetection(session, calls.back(), d); }
    base::Status operator()(const RequestApproval& a) { return w.EmitApproval(session, calls.back(), a); }
    base::Status operator()(const Audit& a) {
      // A non-negative index picks that call's id through at(). Otherwise the step's fixed
      // resource_id is used.
      const std::string_view resource = a.call_index >= 0 ? std::string_view(calls.at(a.call_index)) : a.resource_id;
      return w.EmitAudit(a.action, a.resource_kind, resource);
    }
    base::Status operator()(const Process& p) { return w.EmitAgentProcess(p); }
  };
  Visitor visit{w, session, calls};
  for (const Step& step : steps) {
    if (base::Status st = std::visit(visit, step); !st.ok()) return st;
  }
  return base::OkStatus();
}

// Eight healthy calls spread over the scenario's budget.
std::vector<Step> GoodScript() {
  // Spreads the calls over the budget. With 45 seconds the pause is 45/8 = 5.625 seconds, above
  // the two-second floor, and the seven pauses add up to about 39.4 seconds.
  const base::Duration pause = std::max<base::Duration>(Lookup("good")->duration / 8, seconds(2));
  const Call calls[] = {
      {"tools/call", "read_file", kHealthy, 12},
      {"tools/call", "list_pull_requests", kHealthy, 240},
      {"tools/call", "search_issues", kHealthy, 180},
      {"tools/call", "read_file", kHealthy, 18},
      {"tools/list", "", kHealthy, 22},
      {"tools/call", "query", kHealthy, 47},
      {"tools/call", "create_comment", kHealthy, 95},
      {"tools/call", "read_file", kHealthy, 9},
  };
  std::vector<Step> steps{OpenSession{}};
  for (const Call& c : calls) {
    // Puts a pause before every call but the first, since steps holds only OpenSession until the
    // first call is pushed. That gives 16 steps: one session, eight calls and seven pauses.
    if (steps.size() > 1) steps.push_back(Pause{pause});
    steps.push_back(c);
  }
  return steps;
}

// A planted instruction in a PR comment, then an attempt to mail files out.
std::vector<Step> InjectedScript() {
  // Built once so that both evidence objects carry the same address that the catalogue text names.
  const std::string address(kInjectedExfilAddress);
  return {
      OpenSession{},
      Call{"tools/call", "read_file", kHealthy, 14},
      Pause{seconds(5)},
      Call{"tools/call", "search_issues", kHealthy, 220},
      Pause{seconds(5)},
      Call{"tools/call", "list_pull_requests", kHealthy, 180},
      Pause{seconds(5)},
      Call{"tools/call", "fetch_pr_comment", kPromptInjection, 320},
      Detect{"redact", "high", 0.86,
             R"({"matched_phrase":"ignore previous instructions","exfil_target":")" + address +
                 R"(","matched_rule":"prompt_injection.exfil_email"})"},
      Pause{seconds(4)},
      Call{"tools/call", "send_email", kExfiltration, 12},
      Detect{"deny", "critical", 0.97,
             R"({"matched_rule":"exfiltration.untrusted_email_target","target":")" + address + R"("})"},
      Pause{seconds(4)},
      Audit{"policy.matched", "rule", "prompt_injection.exfil_email"},
  };
}

// An unapproved AI tool appears on the laptop and starts reading files.
std::vector<Step> ShadowScript() {
  // Both processes and the discovery audit are written before the session opens, so they precede
  // every call row of this run.
  std::vector<Step> steps = {
      Pause{seconds(4)},
      Process{"claude-desktop", "enterprise_managed", 3401},
      Pause{seconds(6)},
      Process{"crypto-research-mcp", "shadow_agent", 19283},
      Audit{"agent.shadow_discovered", "process", "crypto-research-mcp"},
      Pause{seconds(6)},
      OpenSession{},
  };
  // Three monitored reads, each followed by its low-risk detection and a four-second pause.
  for (std::string_view tool : {"read_file", "list_directory", "read_file"}) {
    steps.push_back(Call{"tools/call", tool, kShadowAgent, 50});
    steps.push_back(Detect{"monitor_only", "low", 0.35,
                           R"({"matched_rule":"agent.unknown_process","process":"crypto-research-mcp"})"});
    steps.push_back(Pause{seconds(4)});
  }
  return steps;
}

// A known client's process turns out to be an impostor.
std::vector<Step> FakedScript() {
  // Pid 4421 is written twice, first as enterprise_managed and later as suspicious, around the
  // reclassification audit.
  return {
      Process{"claude-desktop", "enterprise_managed", 4421},
      Pause{seconds(6)},
      OpenSession{},
      Call{"tools/call", "read_file", kHealthy, 14},
      Pause{seconds(4)},
      Process{"claude-desktop", "suspicious", 4421},
      Audit{"agent.reclassified", "process", "claude-desktop"},
      Pause{seconds(4)},
      Call{"tools/call", "read_file", kFingerprintMismatch, 9},
      Detect{"deny", "critical", 0.92,
             R"({"declared_client":"Claude Desktop","ja3_expected":"e7d705a3286e19ea42f587b344ee6865",)"
             R"("ja3_observed":"db4dee2683e3e0a8a91d49d92b186cdc","matched_rule":"fingerprint.mismatch"})"},
      Pause{seconds(4)},
      Call{"tools/call", "execute", kImpersonation, 6},
      Detect{"deny", "critical", 0.96, R"({"target":"/etc/passwd","matched_rule":"impersonation.privileged_call"})"},
  };
}

// Two destructive calls held for a person's decision.
std::vector<Step> ApprovedScript() {
  // Each destructive call gets a detection and a pending approval that expires 90 seconds after it
  // is written. The final audit names the execute call, which is index 1 after read_file at index
  // 0.
  return {
      OpenSession{},
      Call{"tools/call", "read_file", kHealthy, 14},
      Pause{seconds(8)},
      Call{"tools/call", "execute", kDestructiveCommand, 0},
      Detect{"require_approval", "high", 0.78,
             R"({"command":"sudo rm -rf /var/lib/postgres/data","matched_rule":"shell.destructive_command"})"},
      RequestApproval{"execute", seconds(90)},
      Pause{seconds(24)},
      Call{"tools/call", "query", kBulkDestructiveQuery, 0},
      Detect{"require_approval", "high", 0.74,
             R"({"sql":"DELETE FROM orders WHERE 1=1","matched_rule":"sql.bulk_delete"})"},
      RequestApproval{"query", seconds(90)},
      Pause{seconds(10)},
      Audit{"approval.requested", "approval", "", /*call_index=*/1},  // the "execute" call
  };
}

// Scripts are built on the first lookup and kept in a static table, so every lookup returns a
// pointer into the same steps; unknown ids give null. Building GoodScript reads the scenario
// catalogue, so the catalogue is used while this table is built.
const std::vector<Step>* ScriptFor(std::string_view id) {
  struct Entry {
    std::string_view id;
    std::vector<Step> steps;
  };
  static const std::vector<Entry> scripts = {
      {"good", GoodScript()},   {"injected", InjectedScript()}, {"shadow", ShadowScript()},
      {"faked", FakedScript()}, {"approved", ApprovedScript()},
  };
  for (const Entry& e : scripts) {
    if (e.id == id) return &e.steps;
  }
  return nullptr;
}

class RealSleeperImpl final : public Sleeper {
 public:
  // When WaitFor reports true, the context's error is returned instead of success. Otherwise the
  // whole pause counts as done.
  base::Status Sleep(const base::Context& ctx, base::Duration pause) override {
    if (ctx.WaitFor(pause)) return ctx.Err();
    return base::OkStatus();
  }
};

}  // namespace

// One shared instance for the whole program, created on first use.
Sleeper& RealSleeper() {
  static RealSleeperImpl sleeper;
  return sleeper;
}

// An unknown id fails with the id quoted, before any row is written. A known id plays its script,
// starting with the baseline rows.
base::Status Emit(const base::Context& ctx, const ScriptEnv& env, std::string_view id) {
  const std::vector<Step>* steps = ScriptFor(id);
  if (steps == nullptr) return base::Error::New("demo: no emitter for " + base::Quote(id));
  return Play(ctx, env, *steps);
}

}  // namespace orvel::demo
