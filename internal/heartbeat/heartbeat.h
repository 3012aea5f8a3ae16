// The opt-in usage heartbeat: at start and then every 24 hours the daemon
// posts a small JSON record to a collector, only while the owner has
// switched telemetry on (setting telemetry.enabled) and a collector URL was
// given at start (ORVEL_TELEMETRY_ENDPOINT).
//
//   auto worker = heartbeat::StartWorker(ctx, &db->Pool(),
//                                        {.endpoint = env_endpoint, .version = "0.1.9-desktop", .logger = log});
//   ...
//   ctx.Cancel();
//   worker.reset();   // joins the task; do this before the database closes
//
// Every failure ends only the current run: building failures (the settings
// cannot be read or written) are warnings, sending failures (transport,
// time-out, a status outside 2xx) debug lines. Nothing records when the last
// heartbeat went out, so every start sends one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/httpclient/client.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::heartbeat {

// The record sent.
struct Payload {
  std::string install_id;          // telemetry.install_id
  std::string version;             // "0.1.9-desktop"
  std::string os;                  // the platform built for: "linux"
  std::string arch;                // the processor built for: "amd64", "arm64", ...
  std::string install_first_seen;  // the date of telemetry.consented_at; left out when empty
  std::string sent_at;             // today's date, "YYYY-MM-DD"

  // {"install_id","version","os","arch","install_first_seen","sent_at"}.
  void WriteJson(base::JsonWriter& w) const;
};

// "linux" and the processor name as the collector expects it ("amd64",
// "arm64", "386", "arm").
std::string_view BuildOS();
std::string_view BuildArch();

class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Status Send(const base::Context& ctx, std::string_view endpoint, const Payload& payload) = 0;
};

// POSTs the payload as JSON with an overall time-out of 10 s. Errors:
// "heartbeat: marshal: %w", "heartbeat: build request: %w" (a URL that does
// not parse), "heartbeat: post: %w", "heartbeat: collector returned status %d".
class HTTPSender final : public Sender {
 public:
  HTTPSender() : client_(httpclient::Options{.timeout = std::chrono::seconds(10)}) {}
  explicit HTTPSender(httpclient::Client client) : client_(std::move(client)) {}
  base::Status Send(const base::Context& ctx, std::string_view endpoint, const Payload& payload) override;

 private:
  httpclient::Client client_;
};

struct Config {
  std::string endpoint;                // the collector URL; empty: not configured
  std::string version;                 // the daemon passes "0.1.9-desktop"
  base::Duration interval{0};          // 0 or less: 24 hours
  std::shared_ptr<Sender> sender;      // null: an HTTPSender
  const base::Clock* clock = nullptr;  // null: the real clock (UTC)
  base::Logger logger;
};

// The configuration with its defaults filled in.
Config FillDefaults(Config cfg);

// The install identifier: the stored telemetry.install_id when it is set and
// not empty; when the key is missing or empty, a new version-4 UUID, stored
// first. A failed read is returned as it is (a database that cannot be read
// must not lose the identifier), as is a failed store.
base::Result<std::string> InstallID(const base::Context& ctx, sqlite::Handle* db);

// The payload of a run. Errors: those of InstallID.
base::Result<Payload> Build(const base::Context& ctx, sqlite::Handle* db, const Config& cfg);

// One run: nothing unless telemetry.enabled is true and an endpoint is
// configured; then Build and Send (bounded by 10 s). Reports nothing.
void RunOnce(const base::Context& ctx, sqlite::Handle* db, const Config& cfg);

// The heartbeat task: runs at once and then every interval until the
// context ends. Destroying it cancels the task and joins it.
class Worker {
 public:
  Worker(const base::Context& ctx, sqlite::Handle* db, Config cfg);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  base::Context ctx_;
  std::thread thread_;
};

// Starts the task with the defaults filled in; returns at once.
std::unique_ptr<Worker> StartWorker(const base::Context& ctx, sqlite::Handle* db, Config cfg);

}  // namespace orvel::heartbeat
