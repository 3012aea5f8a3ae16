/*
 * Builds and posts an opt-in usage record. InstallID reads or creates the stored identifier, and
 * Build combines it with the version, the build platform and two dates into a Payload. RunOnce
 * checks the enabled flag and the endpoint, then builds the payload and hands it to the configured
 * Sender under a 10 s bound. Worker runs RunOnce on its own thread at start and then every
 * interval until its cancellable context ends. FillDefaults supplies the interval, sender and
 * clock wherever they were left unset, and every failure is only logged.
 */
#include "internal/heartbeat/heartbeat.h"

#include <chrono>

#include "internal/base/ticker.h"
#include "internal/base/uuid.h"
#include "internal/config/url.h"
#include "internal/desktopsettings/settings.h"

namespace orvel::heartbeat {
namespace {

// Used by FillDefaults when the interval is zero or negative.
constexpr base::Duration kDefaultInterval = std::chrono::hours(24);
// Bounds each Send in RunOnce through a derived context, on top of any time-out the sender's own
// client has.
constexpr base::Duration kSendTimeout = std::chrono::seconds(10);

}  // namespace

void Payload::WriteJson(base::JsonWriter& w) const {
  w.BeginObject()
      .Field("install_id", install_id)
      .Field("version", version)
      .Field("os", os)
      .Field("arch", arch)
      .FieldOmitEmpty("install_first_seen", install_first_seen)
      .Field("sent_at", sent_at)
      .EndObject();
}

std::string_view BuildOS() { return "linux"; }

// Chosen at compile time from the compiler's predefined architecture macros; the RISC-V branch
// needs both __riscv and a 64-bit register width, so 32-bit RISC-V falls through to "unknown".
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Marshalling comes first, so a payload that cannot be encoded fails before any network work; the
// endpoint is parsed only to reject it early with a "build request" error, and Post still receives
// the raw string.
base::Status HTTPSender::Send(const base::Context& ctx, std::string_view endpoint, const Payload& payload) {
  auto body = base::ToJson(payload);
  if (!body.ok()) return base::Error::Wrap(body.error(), "heartbeat: marshal");
  if (auto st = config::ParseURLReference(endpoint); !st.ok()) {
    return base::Error::Wrap(st.error(), "heartbeat: build request");
  }
  auto res = client_.Post(endpoint, {{"Content-Type", "application/json"}}, std::move(*body), ctx);
  if (!res.ok()) return base::Error::Wrap(res.error(), "heartbeat: post");
  // Any status from 200 to 299 is success, so 204 passes while 500 yields "collector returned
  // status 500".
  if (res->status < 200 || res->status > 299) {
    return base::Error::New("heartbeat: collector returned status " + std::to_string(res->status));
  }
  return {};
}

// Only unset or non-positive fields change, so applying it again (Worker, then RunOnce, then
// Build) gives the same result.
Config FillDefaults(Config cfg) {
  if (cfg.interval <= base::Duration::zero()) cfg.interval = kDefaultInterval;
  if (!cfg.sender) cfg.sender = std::make_shared<HTTPSender>();
  if (cfg.clock == nullptr) cfg.clock = &base::RealClock();
  return cfg;
}

// A non-empty stored value wins; any read error other than ErrKeyNotFound is returned before any
// write, so an unreadable identifier is never overwritten; a missing key or empty value gets a new
// UUID, stored before it is returned.
base::Result<std::string> InstallID(const base::Context& ctx, sqlite::Handle* db) {
  auto stored = desktopsettings::Get(ctx, db, desktopsettings::kTelemetryInstallID);
  if (stored.ok() && !stored->empty()) return std::move(*stored);
  if (!stored.ok() && !stored.error().Is(desktopsettings::ErrKeyNotFound())) return stored.error();
  std::string id = base::NewUUID();
  if (auto st = desktopsettings::Set(ctx, db, desktopsettings::kTelemetryInstallID, id); !st.ok()) return st.error();
  return id;
}

base::Result<Payload> Build(const base::Context& ctx, sqlite::Handle* db, const Config& cfg) {
  const Config c = FillDefaults(cfg);
  auto id = InstallID(ctx, db);
  if (!id.ok()) return id.error();
  Payload p;
  p.install_id = std::move(*id);
  p.version = c.version;
  p.os = BuildOS();
  p.arch = BuildArch();
  // Keeps the first ten characters, the date part of an RFC 3339 timestamp; a shorter value or a
  // failed read leaves the field empty, so it is omitted instead of failing the build.
  if (auto consented = desktopsettings::Get(ctx, db, desktopsettings::kTelemetryConsentedAt);
      consented.ok() && consented->size() >= 10) {
    p.install_first_seen = consented->substr(0, 10);
  }
  // Likewise the first ten characters of the clock's RFC 3339 time, its date.
  p.sent_at = c.clock->Now().FormatRFC3339().substr(0, 10);
  return p;
}

void RunOnce(const base::Context& ctx, sqlite::Handle* db, const Config& cfg) {
  // The flag is checked before the endpoint, so with telemetry off nothing is logged and InstallID
  // is never reached; an absent flag takes the false default.
  if (!desktopsettings::GetBool(ctx, db, desktopsettings::kTelemetryEnabled, false)) return;
  if (cfg.endpoint.empty()) {
    cfg.logger.Debug("heartbeat: opted in but no collector endpoint configured; not sending");
    return;
  }
  const Config c = FillDefaults(cfg);
  auto payload = Build(ctx, db, c);
  if (!payload.ok()) {
    c.logger.Warn("heartbeat: build payload failed (non-fatal)", {{"error", payload.error()}});
    return;
  }
  // Derived from ctx, so cancelling the worker also cuts short a send in flight; the Cancel below
  // ends the derived context once Send has returned.
  const base::Context send_ctx = base::Context::WithTimeout(ctx, kSendTimeout);
  if (auto st = c.sender->Send(send_ctx, c.endpoint, *payload); !st.ok()) {
    c.logger.Debug("heartbeat: send failed (non-fatal)", {{"error", st.error()}});
  }
  send_ctx.Cancel();
}

// ctx_ is a cancellable child of the caller's context and the thread holds a copy of it, so either
// the caller cancelling ctx or the destructor cancelling ctx_ ends RunEvery.
Worker::Worker(const base::Context& ctx, sqlite::Handle* db, Config cfg) : ctx_(base::Context::WithCancel(ctx)) {
  thread_ = std::thread([ctx = ctx_, db, cfg = FillDefaults(std::move(cfg))] {
    RunOnce(ctx, db, cfg);
    // The first run happens at once, before RunEvery's first wait; the lambda refers to the
    // thread's own captured ctx, db and cfg, which live as long as the thread.
    base::RunEvery(ctx, cfg.interval, [&] { RunOnce(ctx, db, cfg); });
  });
}

Worker::~Worker() {
  // Cancelling must precede the join, otherwise join would block for as long as RunEvery keeps
  // waiting for ticks.
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Worker> StartWorker(const base::Context& ctx, sqlite::Handle* db, Config cfg) {
  return std::make_unique<Worker>(ctx, db, std::move(cfg));
}

}  // namespace orvel::heartbeat
