// The real orvel-desktop binary beside another program that holds its
// database's write lock (the stock sqlite3 shell after BEGIN IMMEDIATE), as
// a user at the file would, printing per round:
//  - eight PublishBatch calls sent together: when each was answered, and
//    how many of their events were accepted (none while the lock is held);
//  - the lock let go: how long the next batch takes;
//  - the lock taken again and twenty batches waiting, then SIGTERM: how long
//    the daemon takes to end, and whether any of their events was stored;
//  - over REST, with the lock held 20 s: twenty-four approval decisions sent
//    together, when each was answered and how, and the slowest of the
//    answers of "/healthz" asked every 50 ms until all are answered;
//  - the lock taken again and the twenty-four decisions waiting, then
//    SIGTERM: how long the daemon takes to end, and how many were made;
//  - the lock coming and going (held 4 s, let go 50 ms, over and over)
//    beside one client, then three, that send batches of 1,000 events again
//    until each is stored whole, then once more, waiting for each answer:
//    how long each call took and what it accepted, beside the busy timeout
//    plus the time a batch alone takes to write;
//  - the lock coming and going so beside clients that send batches of
//    1,000 events (tool calls and audit events) again after every failure
//    until each is stored whole, then once more (ResendingClients: calls
//    whose deadline passes after 1 s, calls cancelled after 0.7 s, calls
//    that wait for the answer), while the daemon is stopped (SIGTERM, with
//    batches waiting) and killed (kill -9) and started again: how long a
//    batch alone takes to write, how the calls ended (a call answered in
//    part: by the lock, or by the stop) and how long the answers took,
//    whether every event was stored once and every answer counted what was
//    stored, and whether an acknowledged event was lost by a kill.
// Built with the benchmarks, run by hand (each round waits out the busy
// timeout, so the benchmark command leaves it out):
//
//   taskset -c 0,1 build-bench/cmd/orvel-desktop/desktop_beside_lock [--rounds=3] [--daemon=<orvel-desktop>]
//                                                                  [--resends_only=1 | --stops_only=1]
//
// --daemon: another build's orvel-desktop, to compare. --resends_only=1:
// the last two parts alone. --stops_only=1: the first three alone (the
// gRPC batches and the SIGTERM with twenty waiting; when that stop takes
// over a second, the daemon's lines since the signal too).
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvel-desktop/mixed_load.h"
#include "internal/base/uuid.h"
#include "internal/httpclient/client.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A batch of ten audit events; their identifiers go into `ids`.
tarnix::v1::EventBatch AuditBatch(std::vector<std::string>* ids) {
  tarnix::v1::EventBatch batch;
  for (int i = 0; i < 10; ++i) {
    tarnix::v1::Event& ev = *batch.add_events();
    ev.set_event_id(base::NewUUID());
    ev.set_kind(tarnix::v1::EVENT_KIND_AUDIT);
    ev.set_tenant_id(kTenant);
    ev.set_payload_json(R"({"actor_kind":"agent","action":"probe","resource_kind":"host"})");
    ids->push_back(ev.event_id());
  }
  return batch;
}

struct Answer {
  grpc::Status status;
  int accepted = 0;
  double seconds = 0;
};

// `n` batches sent together, each on a thread of its own; their answers
// once all are in.
std::vector<Answer> PublishTogether(const std::shared_ptr<grpc::Channel>& channel, int n,
                                    std::vector<std::string>* ids) {
  std::vector<tarnix::v1::EventBatch> batches;
  for (int i = 0; i < n; ++i) batches.push_back(AuditBatch(ids));
  std::vector<Answer> answers(static_cast<size_t>(n));
  std::vector<std::jthread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      auto stub = tarnix::v1::EventService::NewStub(channel);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 300s);
      tarnix::v1::BatchAck ack;
      const auto sent = Clock::now();
      Answer& a = answers[static_cast<size_t>(i)];
      a.status = stub->PublishBatch(&ctx, batches[static_cast<size_t>(i)], &ack);
      a.seconds = Seconds(Clock::now() - sent);
      a.accepted = ack.accepted();
    });
  }
  return answers;
}

// The events of `ids` in the file (read after the daemon ended).
size_t Stored(const std::string& path, const std::vector<std::string>& ids) {
  sqlite::Config cfg = sqlite::DefaultConfig();
  cfg.path = path;
  auto db = sqlite::NewDB(base::Context(), cfg);
  if (!db.ok()) return 0;
  std::set<std::string> stored;
  auto rows = (*db)->Pool().Query(base::Context(), "SELECT resource_id FROM audit_events");
  if (!rows.ok()) return 0;
  while (rows->Next()) stored.insert(rows->Text(0));
  return static_cast<size_t>(std::count_if(ids.begin(), ids.end(), [&](const auto& id) { return stored.count(id); }));
}

int Round(int round, const std::string& binary) {
  auto daemon = testservers::DesktopServer::Start({.binary = binary});
  if (!daemon.ok()) {
    std::fprintf(stderr, "start: %s\n", daemon.error().message().c_str());
    return 1;
  }
  const std::string path = (*daemon)->db_path();
  auto channel = grpc::CreateChannel((*daemon)->grpc_addr(), grpc::InsecureChannelCredentials());
  sqlite::testing::TempDir dir;
  auto shell = std::make_unique<sqlite::testing::SQLiteShell>(path, dir.File("shell.out"));
  if (!shell->HoldWriteLock()) {
    std::fprintf(stderr, "the sqlite3 shell did not take the lock: %s\n", shell->Printed().c_str());
    return 1;
  }

  std::vector<std::string> held_ids;
  const std::vector<Answer> eight = PublishTogether(channel, 8, &held_ids);
  std::printf("round %d: eight batches beside the lock answered after", round);
  double slowest = 0;
  int accepted = 0;
  for (const Answer& a : eight) {
    std::printf(" %.2f", a.seconds);
    if (!a.status.ok()) std::printf(" (%s)", a.status.error_message().c_str());
    slowest = std::max(slowest, a.seconds);
    accepted += a.accepted;
  }
  std::printf(" s; slowest %.2f s; %d events accepted\n", slowest, accepted);

  shell->Send("COMMIT;");
  std::vector<std::string> after_ids;
  const std::vector<Answer> after = PublishTogether(channel, 1, &after_ids);
  std::printf("round %d: the lock let go, the next batch answered after %.3f s, %d of 10 accepted\n", round,
              after[0].seconds, after[0].accepted);

  if (!shell->HoldWriteLock()) {
    std::fprintf(stderr, "the sqlite3 shell did not take the lock again: %s\n", shell->Printed().c_str());
    return 1;
  }
  std::vector<std::string> waiting_ids;
  std::atomic<int> stored_any{0};
  std::jthread twenty([&] {
    for (const Answer& a : PublishTogether(channel, 20, &waiting_ids)) {
      if (a.status.ok() && a.accepted > 0) ++stored_any;
    }
  });
  std::this_thread::sleep_for(1s);  // the calls reach the daemon's line
  const size_t logged = (*daemon)->Output().size();
  const auto term = Clock::now();
  const int status = (*daemon)->Terminate(std::chrono::seconds(300));
  const double ended = Seconds(Clock::now() - term);
  twenty.join();
  shell->Send("COMMIT;");
  shell->End();
  std::printf(
      "round %d: twenty batches waiting, SIGTERM: the daemon ended after %.2f s with status %d; %d batches "
      "answered with events accepted, %zu of their events stored; %zu of the eight's stored\n",
      round, ended, status, stored_any.load(), Stored(path, waiting_ids), Stored(path, held_ids));
  // A stop that took long: what the daemon did meanwhile.
  if (ended > 1)
    std::printf("round %d: the daemon's lines since SIGTERM:\n%s", round, (*daemon)->Output().substr(logged).c_str());
  std::fflush(stdout);
  return 0;
}

struct Decided {
  int status = 0;  // 0: no answer
  double seconds = 0;
};

// A decision over REST for each of `ids`, sent together as the console sends
// one, each on a thread of its own; their answers once all are in.
std::vector<Decided> DecideTogether(const testservers::DesktopServer& daemon, const std::vector<std::string>& ids) {
  std::vector<Decided> out(ids.size());
  std::vector<std::jthread> clients;
  for (size_t i = 0; i < ids.size(); ++i) {
    clients.emplace_back([&, i] {
      const auto sent = Clock::now();
      auto res =
          httpclient::Client({.timeout = 300s})
              .Post(daemon.url("/api/v1/approvals/" + ids[i] + "/decide"),
                    {{"Content-Type", "application/json"}, {"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}},
                    R"({"status":"approved"})");
      out[i] = {res.ok() ? res->status : 0, Seconds(Clock::now() - sent)};
    });
  }
  clients.clear();
  return out;
}

// "status 500 x24" (0: no answer).
std::string Statuses(const std::vector<Decided>& answers) {
  std::map<int, int> counts;
  for (const Decided& d : answers) ++counts[d.status];
  std::string out = "status";
  for (const auto& [status, n] : counts) {
    char part[32];
    std::snprintf(part, sizeof part, " %d x%d", status, n);
    out += part;
  }
  return out;
}

// The approvals of `ids` no longer pending (read after the daemon ended).
size_t DecidedInFile(const std::string& path, const std::vector<std::string>& ids) {
  sqlite::Config cfg = sqlite::DefaultConfig();
  cfg.path = path;
  auto db = sqlite::NewDB(base::Context(), cfg);
  if (!db.ok()) return 0;
  size_t n = 0;
  for (const std::string& id : ids) {
    auto row = (*db)->Pool().QueryRow(base::Context(), "SELECT status FROM approvals WHERE id = ?", id);
    if (row.ok() && row->Text(0) != "pending") ++n;
  }
  return n;
}

int RESTRound(int round, const std::string& binary) {
  constexpr int kDecisions = 24;
  constexpr auto kHeld = 20s;
  auto daemon = testservers::DesktopServer::Start({.binary = binary});
  if (!daemon.ok()) {
    std::fprintf(stderr, "start: %s\n", daemon.error().message().c_str());
    return 1;
  }
  const std::string path = (*daemon)->db_path();
  auto submitted = SubmitPendingApprovals((*daemon)->grpc_addr(), kTenant, kDecisions);
  if (!submitted.ok()) {
    std::fprintf(stderr, "%s\n", submitted.error().message().c_str());
    return 1;
  }
  const std::vector<std::string> ids = std::move(*submitted);
  sqlite::testing::TempDir dir;
  auto shell = std::make_unique<sqlite::testing::SQLiteShell>(path, dir.File("shell.out"));
  if (!shell->HoldWriteLock()) {
    std::fprintf(stderr, "the sqlite3 shell did not take the lock: %s\n", shell->Printed().c_str());
    return 1;
  }
  const auto held = Clock::now();
  std::atomic<bool> stop{false};
  int probes = 0, failed_probes = 0;
  double slowest_probe = 0;
  std::jthread health([&] {
    const httpclient::Client client({.timeout = 60s});
    while (!stop) {
      const auto t0 = Clock::now();
      auto res = client.Get((*daemon)->url("/healthz"));
      slowest_probe = std::max(slowest_probe, Seconds(Clock::now() - t0));
      ++(res.ok() && res->status == 200 ? probes : failed_probes);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<Decided> answers;
  {
    std::jthread deciders([&] { answers = DecideTogether(**daemon, ids); });
    std::this_thread::sleep_until(held + kHeld);
    shell->Send("COMMIT;");
  }
  stop = true;
  health.join();
  std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  std::printf("round %d: twenty-four REST decisions beside the lock held %lld s answered after", round,
              static_cast<long long>(kHeld.count()));
  for (const Decided& d : answers) std::printf(" %.2f", d.seconds);
  std::printf(" s; %s; /healthz answered %d times (%d failed), slowest %.3f s\n", Statuses(answers).c_str(), probes,
              failed_probes, slowest_probe);

  if (!shell->HoldWriteLock()) {
    std::fprintf(stderr, "the sqlite3 shell did not take the lock again: %s\n", shell->Printed().c_str());
    return 1;
  }
  std::vector<Decided> waiting;
  std::jthread deciders([&] { waiting = DecideTogether(**daemon, ids); });
  std::this_thread::sleep_for(1s);  // the decisions reach the daemon's line
  const auto term = Clock::now();
  const int status = (*daemon)->Terminate(std::chrono::seconds(300));
  const double ended = Seconds(Clock::now() - term);
  deciders.join();
  shell->Send("COMMIT;");
  shell->End();
  std::printf(
      "round %d: twenty-four REST decisions waiting, SIGTERM: the daemon ended after %.2f s with status %d; %s; "
      "%zu of the twenty-four decided in the file in all\n",
      round, ended, status, Statuses(waiting).c_str(), DecidedInFile(path, ids));
  std::fflush(stdout);
  return 0;
}

// The answers' times, as "median / 99th percentile / longest".
std::string Spread(std::vector<double> seconds) {
  if (seconds.empty()) return "none";
  std::sort(seconds.begin(), seconds.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f s", seconds[seconds.size() / 2],
                seconds[seconds.size() * 99 / 100], seconds.back());
  return text;
}

// From a stop's signal to the daemon's start again.
struct Stopping {
  Clock::time_point from, to;
};

// How the calls of `out` ended, and the times of the answers: a call
// answered in part that ended while the daemon was stopping (within one of
// `stops`) was ended by the stop, any other by another program's lock.
void PrintCalls(int round, const char* what, const ResendingClients::Outcome& out, int batch,
                const std::vector<Stopping>& stops = {}) {
  std::map<std::string, int> ends;
  std::vector<double> answered;
  for (const auto& a : out.attempts) {
    std::string end;
    if (a.code == grpc::StatusCode::OK) {
      const bool stopped = std::any_of(stops.begin(), stops.end(),
                                       [&](const Stopping& s) { return a.ended >= s.from && a.ended <= s.to; });
      end = a.accepted == batch ? "accepted whole"
            : stopped           ? "stopped (accepted in part)"
                                : "locked (accepted in part)";
      answered.push_back(a.seconds);
    } else {
      end = a.code == grpc::StatusCode::DEADLINE_EXCEEDED ? "deadline exceeded"
            : a.code == grpc::StatusCode::CANCELLED       ? "cancelled"
            : a.code == grpc::StatusCode::UNAVAILABLE     ? "unavailable"
                                                          : "code " + std::to_string(static_cast<int>(a.code));
    }
    ++ends[end];
  }
  std::printf("round %d: %s: %zu calls (", round, what, out.attempts.size());
  bool first = true;
  for (const auto& [end, n] : ends) {
    std::printf("%s%s %d", first ? "" : ", ", end.c_str(), n);
    first = false;
  }
  std::printf("); answers median / 99th percentile / longest %s\n", Spread(answered).c_str());
}

// Restarts the daemon on the same file and addresses, after a SIGTERM
// (`kill` false) or a kill -9; `between` runs once it has ended. A stop's
// time goes into `stops`.
bool Restart(std::unique_ptr<testservers::DesktopServer>& daemon, const std::string& binary, bool kill,
             std::vector<Stopping>* stops, const std::function<void()>& between) {
  const std::string path = daemon->db_path(), http = daemon->http_addr(), grpc = daemon->grpc_addr();
  const Clock::time_point from = Clock::now();
  if (kill) {
    daemon->Kill();
  } else {
    (void)daemon->Terminate(std::chrono::seconds(60));
  }
  daemon.reset();
  between();
  auto again =
      testservers::DesktopServer::Start({.db_path = path, .http_addr = http, .grpc_addr = grpc, .binary = binary});
  if (!again.ok()) {
    std::fprintf(stderr, "start again: %s\n", again.error().message().c_str());
    return false;
  }
  daemon = std::move(*again);
  if (!kill) stops->push_back({from, Clock::now()});
  return true;
}

// A batch of `batch` events alone, without the lock, three times: its
// writing time, printed; the longest.
double WritingTime(int round, const std::string& path, const std::string& grpc_addr, int batch) {
  ResendingClients alone(path, grpc_addr, {.clients = 1, .batches = 3, .batch = batch, .early_ends = false});
  const ResendingClients::Outcome out = alone.Wait(std::chrono::minutes(5));
  std::vector<double> first;
  for (const auto& a : out.attempts) {
    if (a.code == grpc::StatusCode::OK && a.stored == a.accepted && a.accepted == batch) first.push_back(a.seconds);
  }
  std::printf("round %d: a batch of %d events alone, without the lock: %s (median / 99th percentile / longest)\n",
              round, batch, Spread(first).c_str());
  return first.empty() ? 0 : *std::max_element(first.begin(), first.end());
}

// Prepares a file for ResendingClients and starts the daemon on it.
std::unique_ptr<testservers::DesktopServer> StartOnLoadFile(const std::string& path, const std::string& binary) {
  if (auto st = PrepareLoadDatabase(path, {}); !st.ok()) {
    std::fprintf(stderr, "prepare: %s\n", st.error().message().c_str());
    return nullptr;
  }
  auto started = testservers::DesktopServer::Start({.db_path = path, .binary = binary});
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.error().message().c_str());
    return nullptr;
  }
  return std::move(*started);
}

// `clients` clients that wait for the answers, sending batches of 1,000
// events beside the lock coming and going (held 4 s, let go 50 ms) until
// each is stored whole, then once more: how long each call took and what
// it accepted, beside the busy timeout (5 s) plus the batch's writing time
// (with more than one client, a batch also waits for the others' parts
// written ahead of it, which that bound leaves out).
int BatchBesideLock(int round, const std::string& binary, int clients) {
  constexpr int kBatch = 1000;
  constexpr double kBusyTimeout = 5;
  sqlite::testing::TempDir dir;
  const std::string path = dir.File("orvel.db");
  std::unique_ptr<testservers::DesktopServer> daemon = StartOnLoadFile(path, binary);
  if (daemon == nullptr) return 1;
  const double writing = WritingTime(round, path, daemon->grpc_addr(), kBatch);
  auto shell = std::make_unique<sqlite::testing::SQLiteShell>(path, dir.File("shell.out"));
  if (!shell->HoldWriteLock()) {
    std::fprintf(stderr, "the sqlite3 shell did not take the lock: %s\n", shell->Printed().c_str());
    return 1;
  }
  std::atomic<bool> lock_failed{false};
  ResendingClients::Outcome out;
  {
    std::jthread comes_and_goes([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        {
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, stop, 4s, [] { return false; })) return;
        }
        if (stop.stop_requested()) return;
        shell->Send("COMMIT;");
        std::this_thread::sleep_for(50ms);
        if (!shell->HoldWriteLock()) {
          lock_failed = true;
          return;
        }
      }
    });
    ResendingClients sending(path, daemon->grpc_addr(),
                             {.clients = clients, .batches = 3, .batch = kBatch, .early_ends = false});
    out = sending.Wait(std::chrono::minutes(3));
  }
  shell->Send("COMMIT;");
  shell->End();
  if (lock_failed) {
    std::fprintf(stderr, "the sqlite3 shell did not take the lock again: %s\n", shell->Printed().c_str());
    return 1;
  }
  std::printf(
      "round %d: %d client(s) sending batches of %d events beside the lock coming and going (held 4 s, let go 50 "
      "ms), each call:",
      round, clients, kBatch);
  double longest = 0;
  for (const auto& a : out.attempts) {
    std::printf(" %.2f s", a.seconds);
    if (a.code != grpc::StatusCode::OK) {
      std::printf(" (code %d)", static_cast<int>(a.code));
    } else {
      std::printf(" (%d accepted)", a.accepted);
    }
    longest = std::max(longest, a.seconds);
  }
  std::printf(
      "; longest %.2f s, against the busy timeout plus the longest writing time alone %.2f s; %s; %lld events: %lld "
      "not stored, %lld stored twice; %lld answers counted other than what was stored\n",
      longest, kBusyTimeout + writing, out.finished ? "every batch accepted whole" : "NOT every batch accepted whole",
      static_cast<long long>(out.events), static_cast<long long>(out.unstored), static_cast<long long>(out.twice),
      static_cast<long long>(out.miscounted));
  std::fflush(stdout);
  return daemon->Terminate() == 0 ? 0 : 1;
}

int ResendRound(int round, const std::string& binary) {
  constexpr int kBatch = 1000;
  sqlite::testing::TempDir dir;
  const std::string path = dir.File("orvel.db");
  std::unique_ptr<testservers::DesktopServer> daemon = StartOnLoadFile(path, binary);
  if (daemon == nullptr) return 1;
  (void)WritingTime(round, path, daemon->grpc_addr(), kBatch);

  auto shell = std::make_unique<sqlite::testing::SQLiteShell>(path, dir.File("shell.out"));
  if (!shell->HoldWriteLock()) {
    std::fprintf(stderr, "the sqlite3 shell did not take the lock: %s\n", shell->Printed().c_str());
    return 1;
  }
  const auto began = Clock::now();
  ResendingClients clients(path, daemon->grpc_addr(), {.clients = 6, .batches = 3, .batch = kBatch});
  std::vector<size_t> lost;
  std::vector<Stopping> stops;
  for (int step = 0; step < 8; ++step) {
    std::this_thread::sleep_for(4s);
    if (step == 1) {
      // Stopped with batches waiting at the lock, which is let go before
      // the daemon starts again.
      if (!Restart(daemon, binary, /*kill=*/false, &stops, [&] { shell->Send("COMMIT;"); })) return 1;
    } else if (step == 3 || step == 5) {
      shell->Send("COMMIT;");
      std::this_thread::sleep_for(500ms);  // writing meanwhile
      if (!Restart(daemon, binary, /*kill=*/true, &stops, [] {})) return 1;
      lost.push_back(clients.Lost().size());
    } else {
      shell->Send("COMMIT;");
      std::this_thread::sleep_for(50ms);
    }
    if (!shell->HoldWriteLock()) {
      std::fprintf(stderr, "the sqlite3 shell did not take the lock again: %s\n", shell->Printed().c_str());
      return 1;
    }
  }
  shell->Send("COMMIT;");
  const ResendingClients::Outcome out = clients.Wait(std::chrono::minutes(5));
  const double took = Seconds(Clock::now() - began);
  shell->End();
  PrintCalls(round, "batches sent again beside the lock", out, kBatch, stops);
  std::printf(
      "round %d: %s after %.1f s; %lld events: %lld not stored, %lld stored twice; %lld answers counted other than "
      "what was stored, %lld counted events stored before they were sent again; acknowledged events lost by the "
      "kills: %zu and %zu\n",
      round, out.finished ? "every batch accepted whole" : "NOT every batch accepted whole", took,
      static_cast<long long>(out.events), static_cast<long long>(out.unstored), static_cast<long long>(out.twice),
      static_cast<long long>(out.miscounted), static_cast<long long>(out.sent_again), lost.size() > 0 ? lost[0] : 0,
      lost.size() > 1 ? lost[1] : 0);
  std::fflush(stdout);
  return daemon->Terminate() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvel::desktop

int main(int argc, char** argv) {
  int rounds = 3;
  std::string binary;
  bool resends_only = false, stops_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::stoi(arg.substr(9));
    } else if (arg.rfind("--daemon=", 0) == 0) {
      binary = arg.substr(9);
    } else if (arg == "--resends_only=1") {
      resends_only = true;
    } else if (arg == "--stops_only=1") {
      stops_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=3] [--daemon=<orvel-desktop>] [--resends_only=1 | --stops_only=1]\n",
                   argv[0]);
      return 2;
    }
  }
  for (int r = 1; r <= rounds; ++r) {
    if (stops_only) {
      if (int st = orvel::desktop::Round(r, binary); st != 0) return st;
      continue;
    }
    if (!resends_only) {
      if (int st = orvel::desktop::Round(r, binary); st != 0) return st;
      if (int st = orvel::desktop::RESTRound(r, binary); st != 0) return st;
    }
    for (int clients : {1, 3}) {
      if (int st = orvel::desktop::BatchBesideLock(r, binary, clients); st != 0) return st;
    }
    if (int st = orvel::desktop::ResendRound(r, binary); st != 0) return st;
  }
  return 0;
}
