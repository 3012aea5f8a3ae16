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
//
// ResendingClients, below, publish batches that they send again after
// every failure until each is stored whole, and check what was stored.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "internal/storage/sqlite/db.h"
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

// Clients that publish batches as an agent that does what the daemon's
// answers ask would: a batch answered failed (its deadline passed, the
// client cancelled it, the daemon stopped or could not be reached) or not
// stored whole (answered with events rejected, the database locked by
// another program) is sent again, the same events, until an answer accepts
// all of it; then once more, as by a client whose answer was lost, until
// an answer accepts all of it again. One client in three lets each call's
// deadline pass early, one cancels each call early, one waits for the
// daemon's answer (all of them wait without early_ends). After each answer
// a client reads what the daemon stored of its batch (the file is read
// beside the daemon), so that an answer whose count is not what was stored
// is seen at once. Each batch holds tool calls of the load's sessions (one
// session per client) and audit events in turn (PrepareLoadDatabase). The
// daemon may stop and start again on the same addresses meanwhile.
//
//   ResendingClients clients(path, daemon->grpc_addr(), {.clients = 3, .batch = 200});
//   ... another program's lock comes and goes, the daemon restarts ...
//   ResendingClients::Outcome out = clients.Wait(std::chrono::minutes(2));
//   // out.finished, and out.unstored, out.twice, out.miscounted all 0
struct ResendOptions {
  int clients = 3;
  int batches = 2;                              // per client
  int batch = 200;                              // events per batch
  std::chrono::milliseconds deadline{1000};     // the calls whose deadline passes early
  std::chrono::milliseconds cancel_after{700};  // the calls cancelled early
  std::chrono::milliseconds patient{120'000};   // the deadline of the calls that wait for the answer
  std::chrono::milliseconds pause{100};         // before a batch is sent again
  bool early_ends = true;                       // false: every client waits for the answers
  std::string tenant = "00000000-0000-0000-0000-000000000001";
};

class ResendingClients {
 public:
  // One call's end.
  struct Attempt {
    int client = 0;
    int batch = 0;
    grpc::StatusCode code = grpc::StatusCode::OK;
    int accepted = 0;                             // of an answer
    int stored = 0;                               // of the batch's events, read right after an answer
    double seconds = 0;                           // from the call to its end
    std::chrono::steady_clock::time_point ended;  // when the call ended
  };
  struct Outcome {
    bool finished = false;   // every batch was accepted whole before the wait ended
    int64_t events = 0;      // sent, each once
    int64_t unstored = 0;    // not stored
    int64_t twice = 0;       // stored more than once (a tool call: its graph rows)
    int64_t miscounted = 0;  // answers whose count is not what was stored of their batch
    int64_t sent_again = 0;  // answers that counted events stored before they were sent again
    std::vector<Attempt> attempts;
  };

  // Starts the clients on the daemon at `grpc_addr`, whose database is the
  // file at `path` (prepared by PrepareLoadDatabase).
  ResendingClients(const std::string& path, const std::string& grpc_addr, ResendOptions options);
  ~ResendingClients();
  ResendingClients(const ResendingClients&) = delete;
  ResendingClients& operator=(const ResendingClients&) = delete;

  // The events some answer acknowledged (accepted) so far that are not
  // stored now: none, whatever became of the daemon since (killed, say).
  std::vector<std::string> Lost();
  // Waits until every batch was accepted whole, or `limit` has passed
  // (then the clients stop); what was stored and answered.
  Outcome Wait(std::chrono::milliseconds limit);

 private:
  struct Batch;
  void Run(int client);
  // How many of `ids` are stored (calls, or audit events by their
  // resource); every row of them counts.
  int64_t Stored(std::span<const std::string> ids);

  const std::string grpc_addr_;
  const ResendOptions options_;
  std::unique_ptr<sqlite::DB> db_;  // the daemon's file, read beside it
  std::vector<Batch> batches_;      // made before the clients start; each client's own
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};  // clients whose batches were all accepted
  std::mutex mu_;
  std::vector<Attempt> attempts_;          // guarded by mu_
  std::vector<std::string> acknowledged_;  // guarded by mu_
  int64_t miscounted_ = 0;                 // guarded by mu_
  int64_t sent_again_ = 0;                 // guarded by mu_
  std::vector<std::thread> threads_;       // last: started once the rest is set
};

}  // namespace orvel::desktop
