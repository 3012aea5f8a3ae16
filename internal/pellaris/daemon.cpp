/*
 * Starts the agent from one configuration file. It loads the configuration, opens each optional
 * collaborator in turn, hands the ones that opened to the discovery core, starts the registration
 * and endpoint probe tasks, and runs the core until the context ends. Every optional part that
 * fails is logged as a warning and left out; only a configuration failure ends the routine early.
 * The owning pointers stay in RunDaemon's locals while the core and tasks borrow them, and the
 * tasks are joined before those owners are closed.
 */
#include "internal/pellaris/daemon.h"

#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <grpcpp/channel.h>

#include "internal/agent/register.h"
#include "internal/base/default_logger.h"
#include "internal/base/home.h"
#include "internal/config/agent.h"
#include "internal/events/grpc_recorder.h"
#include "internal/events/pg_recorder.h"
#include "internal/pellaris/endpointprobe/probe.h"
#include "internal/pellaris/hostid.h"
#include "internal/storage/postgres/db.h"
#include "internal/storage/redis/client.h"
#include "internal/transport/client.h"

namespace orvel::pellaris {

namespace {

// Takes the secret and TLS files from the control-plane section, and the name from agent_name or,
// when that is empty, from "pellaris-" plus the host name.
agent::RegisterConfig RegistrationOf(const config::AgentConfig& cfg) {
  std::string name = cfg.agent_name;
  if (name.empty()) {
    // Empty when the host name cannot be read: registration then refuses
    // to start, naming the missing setting.
    if (std::string host = base::HostName(); !host.empty()) name = "pellaris-" + host;
  }
  const auto& cp = cfg.control_plane;
  return {.control_plane_url = cp.http_url,
          .shared_secret = cp.agent_shared_secret,
          .tenant_id = cfg.tenant_id,
          .name = std::move(name),
          .kind = "agent",
          .version = std::string(kAgentVersion),
          .insecure_skip_verify = cp.insecure_skip_tls_verify,
          .cert_file = cp.tls.cert_file,
          .key_file = cp.tls.key_file,
          .ca_file = cp.tls.ca_file};
}

}  // namespace

base::Status RunDaemon(const base::Context& ctx, std::string_view cfg_file, const DaemonDeps& deps) {
  // 1. Configuration.
  auto loaded = config::LoadAgentConfig(cfg_file, deps.env);
  // The wrap adds an outer "config:", so a missing file reads "config: config: read ..." with the
  // loader's own prefix inside.
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "config");
  const config::AgentConfig& cfg = *loaded;

  // 2. Telemetry; from here on its logger (JSON or text lines on standard
  // output), or the plain one when it did not start.
  base::Logger log = deps.logger;
  std::unique_ptr<telemetry::Provider> telemetry;
  if (deps.init_telemetry) {
    const auto& tc = cfg.telemetry;
    auto started = deps.init_telemetry({.service_name = tc.service_name,
                                        .service_version = std::string(kAgentVersion),
                                        .otlp_endpoint = tc.otlp_endpoint,
                                        .prometheus_addr = tc.prometheus_addr,
                                        .log_level = tc.log_level,
                                        .log_format = tc.log_format,
                                        .otlp_insecure = tc.otlp_insecure,
                                        .otlp_ca_file = tc.otlp_ca_file});
    // A failed start is logged through deps.logger, which then stays in use. After a successful
    // start, log switches to the process-wide logger that telemetry installed.
    if (!started.ok()) {
      log.Warn("pellaris: telemetry init failed (continuing)", {{"error", started.error()}});
    } else {
      telemetry = std::move(*started);
      log = base::DefaultLogger();
    }
  }

  // 3. The control-plane connection and, over it, the gRPC event recorder.
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<events::Recorder> recorder;
  // An empty address skips the dial entirely, so no unavailable warning is logged and the probe in
  // step 8 is skipped.
  if (!cfg.control_plane.address.empty()) {
    // The dial is bound to ctx, so cancelling during start-up makes it fail at once with "context
    // canceled".
    auto dialed = transport::DialControlPlane(ctx, cfg.control_plane, log);
    if (!dialed.ok()) {
      log.Warn("pellaris: control-plane gRPC unavailable", {{"error", dialed.error()}});
    } else {
      channel = std::move(*dialed);
      recorder = events::NewGRPCRecorder(tarnix::v1::EventService::NewStub(channel));
      log.Info("pellaris: connected to control-plane gRPC", {{"addr", cfg.control_plane.address}});
    }
  }

  // 4. PostgreSQL, only without a connection.
  std::unique_ptr<postgres::DB> db;
  // The gRPC recorder takes precedence: with a connection, the database is never opened even when
  // its URL is set.
  if (!recorder && !cfg.database.url.empty()) {
    auto opened = postgres::NewDB(ctx, {.url = cfg.database.url,
                                        .max_conns = cfg.database.max_conns,
                                        .min_conns = cfg.database.min_conns,
                                        .max_conn_lifetime = cfg.database.max_conn_lifetime,
                                        .max_conn_idle_time = cfg.database.max_conn_idle_time});
    if (!opened.ok()) {
      log.Warn("pellaris: postgres unavailable", {{"error", opened.error()}});
    } else {
      db = std::move(*opened);
      recorder = events::NewPGRecorder(db->Pool());
    }
  }

  // 5. Redis.
  std::unique_ptr<redis::Client> rdb;
  const auto& rc = cfg.redis;
  // Either a URL or Sentinel being enabled is enough to try Redis.
  if (!rc.url.empty() || rc.sentinel.enabled) {
    auto opened = redis::NewClient(ctx, {.url = rc.url,
                                         .sentinel_enabled = rc.sentinel.enabled,
                                         .master_name = rc.sentinel.master_name,
                                         .sentinel_addrs = rc.sentinel.sentinel_addrs,
                                         .password = rc.sentinel.password,
                                         .sentinel_password = rc.sentinel.sentinel_password,
                                         .dial_timeout = rc.dial_timeout,
                                         .read_timeout = rc.read_timeout,
                                         .write_timeout = rc.write_timeout,
                                         .pool_size = rc.pool_size,
                                         .min_idle_conns = 0});
    if (!opened.ok()) {
      log.Warn("pellaris: redis unavailable, skipping pub/sub", {{"error", opened.error()}});
    } else {
      rdb = std::move(*opened);
    }
  }

  // 6. The discovery core over a copy of the configuration.
  Pellaris core(cfg, log, deps.env);
  // The core gets non-owning pointers; their owners are locals of this function and are still
  // alive throughout core.Run.
  if (recorder) core.SetRecorder(recorder.get());
  if (rdb) core.SetRedis(rdb.get());
  if (telemetry) core.SetMeterProvider(telemetry->meter_provider());
  if (deps.on_core) deps.on_core(core);

  // A task whose thread cannot be started is left out with an error; the
  // agent runs on without it.
  auto start_task = [&deps, &log](std::string_view name, std::function<void()> task) -> std::jthread {
    try {
      return deps.start_task ? deps.start_task(std::move(task)) : std::jthread(std::move(task));
    } catch (const std::system_error& e) {
      log.Error("pellaris: " + std::string(name) + " task not started", {{"error", e.what()}});
      return {};
    }
  };

  // Declared outside the block so the core's status survives the joins at the block's end.
  base::Status result;
  {
    // 7. Registration: started whatever the configuration; it logs its own
    // failures, so its result is not read.
    std::jthread registration =
        start_task("registration", [&ctx, reg = RegistrationOf(cfg), &log] { (void)agent::Register(ctx, reg, log); });

    // 8. The endpoint probe, over the same connection.
    std::jthread probe;
    if (cfg.endpoint_probe.enabled) {
      const auto& pc = cfg.endpoint_probe;
      std::string host_id = pc.host_id;
      // Host id resolution is tried only when there is a connection, so without one no host id
      // file is read or created.
      if (!channel) {
        log.Warn("pellaris: endpoint probe enabled but control-plane gRPC connection unavailable; skipping");
      } else if (host_id.empty()) {
        auto resolved = ResolveOrPersistHostID(deps.env);
        if (!resolved.ok()) {
          log.Warn("pellaris: endpoint probe host_id resolution failed; skipping", {{"error", resolved.error()}});
        } else {
          host_id = std::move(*resolved);
        }
      }
      // host_id is still empty here only when resolution failed, and that failure has already been
      // logged.
      if (channel && !host_id.empty()) {
        auto p = endpointprobe::NewProbe({.tenant_id = cfg.tenant_id,
                                          .host_id = host_id,
                                          .host_name = pc.host_name,
                                          .scan_interval = pc.scan_interval,
                                          .report_interval = pc.report_interval,
                                          .enabled = true},
                                         endpointprobe::NewGRPCReporter(channel), {.logger = log});
        // The probe is moved into a shared_ptr because std::function needs a copyable callable,
        // and a lambda holding a unique_ptr is move-only.
        probe = start_task("endpoint probe", [&ctx, &log, p = std::shared_ptr(std::move(p))] {
          if (auto st = p->Run(ctx); !st.ok())
            log.Error("pellaris: endpoint probe exited with error", {{"error", st.error()}});
        });
        if (probe.joinable()) {
          log.Info(
              "pellaris: endpoint visibility probe started",
              {{"host_id", host_id}, {"scan_interval", pc.scan_interval}, {"report_interval", pc.report_interval}});
        }
      }
    }

    // 9. The core, until ctx ends.
    result = core.Run(ctx);
  }  // the tasks end with ctx and are joined here, before anything closes

  // 10. Close in reverse order of opening.
  if (rdb) (void)rdb->Close();
  if (db) db->Close();
  recorder.reset();
  channel.reset();
  // A fresh base::Context is used because ctx has already ended by this point.
  if (telemetry) telemetry->Shutdown(base::Context());
  return result;
}

}  // namespace orvel::pellaris
