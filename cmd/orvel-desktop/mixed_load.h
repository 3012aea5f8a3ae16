// A mixed load on a running orvel-desktop, as a busy machine gives it, for
// the end-to-end tests and the soak program: agents publishing batches of
// tool calls over gRPC, agents asking for approvals over gRPC that a user
// decides over REST at once, the console's REST reads, and page loads of the
// console (its page and the scripts and styles it names); and approval
// requests left pending for a test to decide.
//
//   auto prepared = PrepareLoadDatabase(path, options);     // before the daemon starts
//   auto daemon = testservers::DesktopServer::Start(
//       {.db_path = path, .env = {std::string(kLoadTrustedProxies)}});
//   MixedLoad load(**daemon, options);                      // runs until Stop
//   ...
//   MixedLoad::Counts counts = load.Stop();
//
// The REST reads come from many forwarded addresses ("X-Forwarded-For"),
// so that the per-client rate limit answers them rather than refusing
// them; the daemon must trust the loopback proxy (kLoadTrustedProxies).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "internal/testservers/desktop.h"

namespace orvel::desktop {

// The environment entry that makes the daemon believe the load's
// forwarded addresses.
inline constexpr std::string_view kLoadTrustedProxies = "ORVEL_TRUSTED_PROXIES=127.0.0.1";

struct MixedLoadOptions {
  int publishers = 2;            // each publishes batches back to back
  int batch = 100;               // tool calls per batch
  int payload_bytes = 0;         // each call's payload padded to about this size; 0: as it comes (some 150 bytes)
  int sessions = 64;             // the calls go round these sessions,
  int calls_per_session = 1000;  // so many to each before the next
  int approvers = 1;             // each submits an approval request, then decides it, in turn
  int readers = 4;               // each reads the REST routes in turn
  int page_loaders = 1;          // each loads the console's page and its files in turn
  std::string tenant = "00000000-0000-0000-0000-000000000001";
};

// Writes into the database file at `path` (made and migrated when missing)
// the rows the load's events name: its agent, its server and its sessions.
// The daemon must not run on it yet.
base::Status PrepareLoadDatabase(const std::string& path, const MixedLoadOptions& options);

// `n` approval requests of `tenant` submitted over gRPC to the daemon at
// `grpc_addr`, each pending for an hour; their identifiers in order. Fails
// with the first refusal's message.
base::Result<std::vector<std::string>> SubmitPendingApprovals(const std::string& grpc_addr, std::string_view tenant,
                                                              int n);

class MixedLoad {
 public:
  struct Counts {
    int64_t events = 0;         // acknowledged by the daemon
    int64_t approvals = 0;      // submitted and decided
    int64_t reads = 0;          // REST reads answered 200
    int64_t pages = 0;          // console files answered 200
    int64_t failures = 0;       // anything else: refusals, errors, time-outs
    std::string first_failure;  // what the first of them was
    // The longest answer, in seconds, of each kind of request: the writes
    // "publish" (a batch), "submit" and "decide" (an approval), a REST
    // route, "graph" for the session graphs, "page".
    std::map<std::string, double> slowest;
    // The answers of each kind: how many, their median and 99th
    // percentile in seconds (within 2 %).
    struct Answers {
      int64_t count = 0;
      double median = 0;
      double p99 = 0;
    };
    std::map<std::string, Answers> answers;
  };

  // Starts every client thread.
  MixedLoad(const testservers::DesktopServer& daemon, MixedLoadOptions options);
  ~MixedLoad() { Stop(); }
  MixedLoad(const MixedLoad&) = delete;
  MixedLoad& operator=(const MixedLoad&) = delete;

  // What was done so far.
  Counts Now() const;
  // Stops the clients and joins them; what they did. Safe to call again.
  Counts Stop();

 private:
  void Publish(int client);
  void Approve(int client);
  void Read(int client);
  void LoadPages();
  // Counts `n` failures; the first one's cause is kept.
  void Failed(int64_t n, const std::string& what);
  // Keeps the longest answer of each kind of request.
  void Took(const std::string& kind, std::chrono::steady_clock::time_point started);

  const std::string http_;
  const std::string grpc_;
  const MixedLoadOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> calls_{0};  // tool calls sent, to place the next ones in sessions
  std::atomic<int64_t> events_{0}, approvals_{0}, reads_{0}, pages_{0}, failures_{0};
  // The times of one kind of answer, in buckets 2 % apart from 0.1 ms up:
  // bounded however long the load runs.
  class Times {
   public:
    void Add(double seconds);
    Counts::Answers Summary() const;

   private:
    std::vector<int64_t> buckets_;
    int64_t count_ = 0;
  };

  mutable std::mutex mu_;
  std::string first_failure_;              // guarded by mu_
  std::map<std::string, double> slowest_;  // guarded by mu_
  std::map<std::string, Times> times_;     // guarded by mu_
  std::vector<std::thread> threads_;       // last: started once the rest is set
};

}  // namespace orvel::desktop
