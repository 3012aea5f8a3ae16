// The real orvel-desktop binary under floods a local client can send, with
// its resident memory read from /proc:
//  - oversized names: tool calls whose tool name is 3 MiB, and batches of
//    events whose agent identifiers are 300 KB, between rounds of 2000
//    concurrent ordinary calls, beside a control daemon that gets the same
//    rounds without the flood (calls answered OK, median of 30 sequential
//    calls, memory), then the same flood once more;
//  - approvals: 64 KiB requests asking for the longest time-out, from 8
//    clients over 8 tenants, to 4000, to 8000 (every tenant at its bound)
//    and 4000 past it; memory after each step and at its peak, and the
//    accepted requests found in the file after the daemon stopped;
//  - the HTTP front at its connection cap, each case with the daemon's
//    descriptors at its start and after the holders have gone:
//    600 connections that pipeline ten requests for the console's script
//    and read nothing (default socket buffers, or a small receive window),
//    connecting again when closed, beside 40 fresh clients at once
//    (answered within 30 s, the slowest); 600 requests trickling in a
//    byte a second beside 200 requests one after another on one kept-alive
//    connection (closed before their answer); under a limit of 400 open
//    files, 600 holders that ask once and stay, beside 32 whole requests at
//    once (answered within 30 s, and the daemon's log lines about
//    descriptors); the same with 600 holders that send nothing;
//  - 512 kept-alive connections whose requests for /healthz each come in
//    two writes 1.5 s apart, again and again (the first write a request
//    line alone, or with 2 KB of headers, which keeps the least pace),
//    beside 10 fresh clients at once, then 10 one after another (answered
//    within 30 s, the slowest);
//  - a 900 KB body sent at 100 KB/s beside 600 requests trickling in a byte
//    a second (its answer, and how long it took);
//  - 3000 connections that send nothing, connecting again when closed,
//    beside 10 fresh clients at once, then 10 one after another;
//  - more connections than the HTTP cap (4600, and 600 and 2000 uploads),
//    from one program, connecting again when closed: padded request heads
//    in two writes, uploads and header lines at 1.5 KB a second, and a mix
//    of those, silent ones and answers nobody reads; beside them 30 new
//    clients one a second (answered within 60 s, the slowest, the median)
//    and SIGTERM with the flood still on;
//  - the gRPC port beside 300 connections that send nothing and 300 that
//    send only the HTTP/2 client preface, connecting again when closed,
//    under a limit of 1024 open files (a cap of 128 connections) and under
//    the test's own: the calls answered of 200 made one after another on
//    one kept channel, 10 new clients' calls, and how long SIGTERM takes
//    with the flood still on;
//  - the gRPC port beside more connections than its places from one
//    program, each with a WatchDecision stream that then says nothing,
//    connecting again when closed (4500 beside 4096 places; 2000 under a
//    limit of 1024 open files, 128 places): the calls that failed of 300
//    made every 100 ms on one kept channel, 30 new channels' first calls,
//    and how long SIGTERM takes with the flood still on;
//  - SIGTERM after 10 s of calls each on a connection of its own, from 8
//    or 64 clients, under a limit of 64 open files (too few for what the
//    daemon holds: descriptors run out) and of 400.
//
// ORVEL_BENCH_DESKTOP_BINARY names another build's orvel-desktop to run
// instead of this build's, to compare the two:
//   ORVEL_BENCH_DESKTOP_BINARY=/path/to/orvel-desktop desktop_limits_bench --benchmark_filter=HTTP
// ORVEL_BENCH_BESIDE_FLOOD names a command run once beside each of the
// last four HTTP floods, with the daemon's HTTP address as its last
// argument (a browser loading the console, say): its exit status and time
// are counters.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvel-desktop/flood_util.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/httpserver/test_util.h"
#include "internal/storage/sqlite/db.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/approvals.grpc.pb.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Load1() { return std::stod(flood::LoadAverage()); }

std::string Binary() {
  const char* other = std::getenv("ORVEL_BENCH_DESKTOP_BINARY");
  return other != nullptr ? other : "";
}

struct Daemon {
  sqlite::testing::TempDir dir;
  std::unique_ptr<testservers::DesktopServer> server;
  std::shared_ptr<grpc::Channel> channel;

  base::Status Start(int tenants) {
    auto path = flood::SeedFile(dir, tenants);
    if (!path.ok()) return path.error();
    auto started = testservers::DesktopServer::Start({.db_path = *path, .binary = Binary()});
    if (!started.ok()) return started.error();
    server = std::move(*started);
    channel = grpc::CreateChannel(server->grpc_addr(), grpc::InsecureChannelCredentials());
    return base::OkStatus();
  }
  double Resident() const { return server->ResidentMemory().resident; }
};

void BM_OversizedNameFlood(benchmark::State& state) {
  for (auto _ : state) {
    Daemon flooded, control;
    for (Daemon* d : {&flooded, &control}) {
      if (base::Status st = d->Start(0); !st.ok()) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    state.counters["rss_start_mib"] = flooded.Resident();
    state.counters["control_rss_start_mib"] = control.Resident();
    (void)flood::Round(flooded.channel, 2000, 16);
    (void)flood::Round(control.channel, 2000, 16);
    state.counters["rss_before_mib"] = flooded.Resident();
    state.counters["control_rss_before_mib"] = control.Resident();
    const flood::Outcome outcome = flood::OversizedNames(flooded.channel, 4, 25);
    state.counters["refused_of_200"] = outcome.refused;
    state.counters["rss_flooded_mib"] = flooded.Resident();
    int ok = 0, control_ok = 0;
    for (int round = 0; round < 3; ++round) {
      ok += flood::Round(flooded.channel, 2000, 16);
      control_ok += flood::Round(control.channel, 2000, 16);
    }
    state.counters["ok_of_6000"] = ok;
    state.counters["control_ok_of_6000"] = control_ok;
    state.counters["seq_median_ms"] = flood::SequentialCalls(flooded.channel).median_millis;
    state.counters["control_seq_median_ms"] = flood::SequentialCalls(control.channel).median_millis;
    state.counters["rss_after_mib"] = flooded.Resident();
    state.counters["control_rss_after_mib"] = control.Resident();
    // The same flood again: what it keeps does not add up.
    state.counters["refused_again_of_200"] = flood::OversizedNames(flooded.channel, 4, 25).refused;
    (void)flood::Round(flooded.channel, 2000, 16);
    state.counters["rss_after_second_flood_mib"] = flooded.Resident();
    state.counters["peak_rss_mib"] = flooded.server->ResidentMemory().peak;
    state.counters["control_peak_rss_mib"] = control.server->ResidentMemory().peak;
    state.counters["load1"] = Load1();
    flooded.server->Terminate();
    control.server->Terminate();
  }
}
BENCHMARK(BM_OversizedNameFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ApprovalFlood(benchmark::State& state) {
  constexpr int kTenants = 8, kClients = 8;
  for (auto _ : state) {
    Daemon d;
    if (base::Status st = d.Start(kTenants); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    flood::Approvals got;
    int sent = 0;
    auto submit = [&](int n) {
      flood::SubmitApprovals(d.channel, sent, sent + n, kTenants, kClients, got);
      sent += n;
    };
    state.counters["rss_start_mib"] = d.Resident();
    submit(4000);
    state.counters["rss_4000_mib"] = d.Resident();
    submit(4000);
    state.counters["rss_8000_mib"] = d.Resident();
    submit(4000);
    state.counters["rss_12000_mib"] = d.Resident();
    state.counters["peak_rss_mib"] = d.server->ResidentMemory().peak;
    state.counters["accepted"] = static_cast<double>(got.accepted.size());
    state.counters["refused"] = got.exhausted;
    state.counters["other_answers"] = got.other;
    state.counters["wrong_expiry"] = got.wrong_expiry;
    state.counters["load1"] = Load1();
    d.server->Terminate();
    // Nothing accepted is lost: each is in the file the daemon left.
    sqlite::Config cfg = sqlite::DefaultConfig();
    cfg.path = d.server->db_path();
    auto db = sqlite::NewDB(base::Context(), cfg);
    if (!db.ok()) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    int64_t found = 0;
    auto rows = (*db)->Pool().Query(base::Context(), "SELECT id FROM approvals");
    if (!rows.ok()) {
      state.SkipWithError(rows.error().message().c_str());
      return;
    }
    while (rows->Next()) found += static_cast<int64_t>(got.accepted.count(rows->Text(0)));
    state.counters["accepted_in_file"] = static_cast<double>(found);
  }
}
BENCHMARK(BM_ApprovalFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A daemon for the HTTP and gRPC ports' cases, with what it held before
// any flood.
struct HTTPDaemon {
  sqlite::testing::TempDir dir;
  std::unique_ptr<testservers::DesktopServer> server;
  int port = 0;
  std::string host;  // "Host: <addr>\r\n"
  flood::Descriptors before;

  base::Status Start(testservers::DesktopOptions options = {}) {
    if (!flood::RaiseDescriptorLimit(4096)) return base::Error::New("the descriptor limit cannot hold the flood");
    options.binary = Binary();
    auto started = testservers::DesktopServer::Start(options);
    if (!started.ok()) return started.error();
    server = std::move(*started);
    const std::string& addr = server->http_addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    host = "Host: " + addr + "\r\n";
    // What it holds once its start is over (its threads and the database's
    // connections open a few more in the first moments): the same for a
    // second, within ten.
    before = Now();
    for (auto still = Clock::now(), give_up = still + 10s; Clock::now() < give_up && Clock::now() - still < 1s;) {
      std::this_thread::sleep_for(100ms);
      const flood::Descriptors now = Now();
      if (now.all != before.all || now.sockets != before.sockets) still = Clock::now();
      before = now;
    }
    return base::OkStatus();
  }
  // Start with the default options, or the benchmark skipped with why.
  bool StartOrSkip(benchmark::State& state) {
    const base::Status st = Start();
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
    return st.ok();
  }
  // On a file with the rows tool calls name (flood::SeedFile), under a
  // limit of `open_files` open files (0: the test's own).
  base::Status StartSeeded(uint64_t open_files) {
    auto path = flood::SeedFile(dir);
    if (!path.ok()) return path.error();
    testservers::DesktopOptions options{.db_path = *path};
    if (open_files > 0) options.open_files = std::pair<uint64_t, uint64_t>{open_files, open_files};
    return Start(options);
  }
  flood::Descriptors Now() const { return flood::DescriptorsOf(server->process_id()); }
  // Once the flood has gone: waits up to a minute for the sockets to be
  // back to their start, and notes the descriptors then.
  void Settle(benchmark::State& state) const {
    const auto give_up = Clock::now() + 60s;
    while (Now().sockets > before.sockets && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    const flood::Descriptors after = Now();
    state.counters["fds_start"] = before.all;
    state.counters["fds_after"] = after.all;
    state.counters["sockets_start"] = before.sockets;
    state.counters["sockets_after"] = after.sockets;
    state.counters["load1"] = Load1();
  }
  // `count` requests that each trickle in a byte a second (a setting's
  // body that never ends), churning as the daemon closes them; returned once
  // every one held is over 2 s old.
  std::unique_ptr<httpserver::testing::ChurningHolders> SlowRequests(int count) const {
    auto holders = std::make_unique<httpserver::testing::ChurningHolders>(
        port, count,
        "POST /api/v1/settings/demo-mode HTTP/1.1\r\n" + host +
            "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"enabled\":",
        1s);
    WaitHeld(500, 20s);
    std::this_thread::sleep_for(3s);
    return holders;
  }
  // Waits up to `most` for the daemon to hold `held` connections more than
  // at its start.
  void WaitHeld(int held, std::chrono::seconds most) const {
    const auto give_up = Clock::now() + most;
    while (Now().sockets < before.sockets + held && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
  }
  // Fresh clients sending GET /healthz whole: 10 at once, then 10 one
  // after another, each waiting up to 30 s.
  void FreshClients(benchmark::State& state) const {
    const std::string request = "GET /healthz HTTP/1.1\r\n" + host + "\r\n";
    const auto together = httpserver::testing::SendWholeRequests(port, request, 10, 10, 30s);
    state.counters["together_answered_of_10"] = together.answered;
    state.counters["together_slowest_ms"] = static_cast<double>(together.slowest.count());
    const auto in_turn = httpserver::testing::SendWholeRequests(port, request, 10, 1, 30s);
    state.counters["in_turn_answered_of_10"] = in_turn.answered;
    state.counters["in_turn_slowest_ms"] = static_cast<double>(in_turn.slowest.count());
  }
  // Ten requests for the console's script (its largest answer) in one
  // write, kept alive; none when the script's name cannot be had (the
  // benchmark skipped, with why).
  std::optional<std::string> PipelinedScripts(benchmark::State& state) const {
    auto script = flood::ConsoleScript(server->http_addr());
    if (!script.ok()) {
      state.SkipWithError(script.error().message().c_str());
      return std::nullopt;
    }
    std::string pipelined;
    for (int i = 0; i < 10; ++i) pipelined += "GET " + *script + " HTTP/1.1\r\n" + host + "\r\n";
    return pipelined;
  }
  // Runs ORVEL_BENCH_BESIDE_FLOOD, when set, with the daemon's address.
  void BesideFlood(benchmark::State& state) const {
    const char* command = std::getenv("ORVEL_BENCH_BESIDE_FLOOD");
    if (command == nullptr) return;
    const auto start = Clock::now();
    const int status = std::system((std::string(command) + " " + server->http_addr()).c_str());
    state.counters["beside_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    state.counters["beside_seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void BM_HTTPAnswersNobodyReads(benchmark::State& state) {
  constexpr int kHolders = 600, kFresh = 40;
  for (auto _ : state) {
    HTTPDaemon d;
    if (!d.StartOrSkip(state)) return;
    const auto pipelined = d.PipelinedScripts(state);
    if (!pipelined) return;
    {
      httpserver::testing::ChurningHolders holders(
          d.port, kHolders,
          httpserver::testing::Holders{.send = *pipelined, .shape = {.small_window = state.range(0) == 1}});
      d.WaitHeld(500, 20s);
      const auto got = httpserver::testing::SendWholeRequests(d.port, "GET /healthz HTTP/1.1\r\n" + d.host + "\r\n",
                                                              kFresh, kFresh, 30s);
      state.counters["fresh_answered_of_40"] = got.answered;
      state.counters["fresh_slowest_ms"] = static_cast<double>(got.slowest.count());
      state.counters["fresh_closed"] = got.closed;
      state.counters["holders_closed"] = holders.Closed();
    }
    d.Settle(state);
    d.server->Terminate();
  }
}
// 0: default socket buffers (loopback's take the ten answers whole unless
// the system is short of socket memory); 1: a receive window of a few KB,
// so that every answer stalls after some 100 KB.
BENCHMARK(BM_HTTPAnswersNobodyReads)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HTTPKeptAliveBesideSlowRequests(benchmark::State& state) {
  constexpr int kHolders = 600, kRequests = 200;
  for (auto _ : state) {
    HTTPDaemon d;
    if (!d.StartOrSkip(state)) return;
    {
      const auto holders = d.SlowRequests(kHolders);
      const auto got = httpserver::testing::SendOnOneConnection(d.port, "GET /healthz HTTP/1.1\r\n" + d.host + "\r\n",
                                                                kRequests, 10s);
      state.counters["kept_answered_of_200"] = got.answered;
      state.counters["kept_closed_unanswered"] = got.closed;
      state.counters["kept_unanswered_10s"] = got.unanswered;
      state.counters["holders_closed"] = holders->Closed();
    }
    d.Settle(state);
    d.server->Terminate();
  }
}
BENCHMARK(BM_HTTPKeptAliveBesideSlowRequests)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 0: holders that ask once and stay kept alive; 1: holders that send
// nothing.
void BM_HTTPLowOpenFileLimit(benchmark::State& state) {
  constexpr int kHolders = 600, kRequests = 32;
  for (auto _ : state) {
    HTTPDaemon d;
    if (base::Status st = d.Start({.open_files = std::pair<uint64_t, uint64_t>{400, 400}}); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    const auto started = Clock::now();
    {
      std::vector<std::unique_ptr<httpserver::testing::RawConn>> holders;
      for (int i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<httpserver::testing::RawConn>(d.port));
        if (state.range(0) == 0) (void)holders.back()->Send("GET /healthz HTTP/1.1\r\n" + d.host + "\r\n");
      }
      state.counters["fds_with_holders"] = d.Now().all;
      const auto got = httpserver::testing::SendWholeRequests(d.port, "GET /healthz HTTP/1.1\r\n" + d.host + "\r\n",
                                                              kRequests, kRequests, 30s);
      state.counters["whole_answered_of_32"] = got.answered;
      state.counters["whole_slowest_ms"] = static_cast<double>(got.slowest.count());
    }
    d.Settle(state);
    d.server->Terminate();
    state.counters["log_lines_descriptors"] =
        flood::LinesWithAny(d.server->Output(), {"Too many open files", "for want of descriptors"});
    state.counters["seconds"] = std::chrono::duration<double>(Clock::now() - started).count();
  }
}
BENCHMARK(BM_HTTPLowOpenFileLimit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 0: the first write of each request is its request line; 1: the request
// line and 2 KB of headers, so that each request keeps the least pace and
// only its connection going idle makes room.
void BM_HTTPRequestsEndingJustUnderTheMark(benchmark::State& state) {
  constexpr int kHolders = 512;
  for (auto _ : state) {
    HTTPDaemon d;
    if (!d.StartOrSkip(state)) return;
    std::string first = "GET /healthz HTTP/1.1\r\n";
    if (state.range(0) == 1) first += "X-Pad: " + std::string(2048, 'p') + "\r\n";
    {
      httpserver::testing::ChurningHolders holders(
          d.port, kHolders, httpserver::testing::Holders{.send = first, .then = d.host + "\r\n", .gap = 1500ms});
      d.WaitHeld(500, 20s);
      // Every holder has been answered a few times.
      std::this_thread::sleep_for(5s);
      state.counters["holders_answered_before"] = holders.Answered();
      d.FreshClients(state);
      d.BesideFlood(state);
      state.counters["holders_answered"] = holders.Answered();
      state.counters["holders_closed"] = holders.Closed();
    }
    d.Settle(state);
    d.server->Terminate();
  }
}
BENCHMARK(BM_HTTPRequestsEndingJustUnderTheMark)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_HTTPSteadyUploadBesideSlowRequests(benchmark::State& state) {
  constexpr int kHolders = 600;
  constexpr size_t kBody = 900 * 1000;
  for (auto _ : state) {
    HTTPDaemon d;
    if (!d.StartOrSkip(state)) return;
    {
      const auto holders = d.SlowRequests(kHolders);
      // A setting with 900 KB of blanks after it, at 100 KB/s: 9 s.
      std::string body = "{\"enabled\":false}";
      body.resize(kBody, ' ');
      const auto upload = httpserver::testing::SendAtPace(
          d.port,
          "POST /api/v1/settings/demo-mode HTTP/1.1\r\n" + d.host +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n",
          body, 100 * 1000, 30s);
      state.counters["upload_status"] = upload.answer ? std::stoi(upload.answer->substr(9, 3)) : 0;
      state.counters["upload_ms"] = static_cast<double>(upload.took.count());
      d.BesideFlood(state);
      state.counters["holders_closed"] = holders->Closed();
    }
    d.Settle(state);
    d.server->Terminate();
  }
}
BENCHMARK(BM_HTTPSteadyUploadBesideSlowRequests)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HTTPSilentFlood(benchmark::State& state) {
  const int silent = static_cast<int>(state.range(0));
  for (auto _ : state) {
    HTTPDaemon d;
    if (!d.StartOrSkip(state)) return;
    {
      httpserver::testing::ChurningHolders holders(d.port, silent, httpserver::testing::Holders{});
      d.WaitHeld(500, 20s);
      std::this_thread::sleep_for(3s);
      d.FreshClients(state);
      d.BesideFlood(state);
      state.counters["silent_closed"] = holders.Closed();
    }
    d.Settle(state);
    d.server->Terminate();
  }
}
BENCHMARK(BM_HTTPSilentFlood)->Arg(3000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// More connections than the HTTP cap, from one program, each connecting
// again as soon as the daemon closes it: kept-alive clients whose padded
// request heads come in two writes 1.5 s apart (0); uploads declaring a
// megabyte and sending 1.5 KB a second (1); request heads whose header
// lines come at 1.5 KB a second (2); a mix of those, of connections that
// send nothing and of ten pipelined requests for the console's script whose
// answers nobody reads, a fifth of the count each (3). The second argument
// is the count. Beside it, 30 new clients one a second, each sending
// GET /healthz whole and waiting up to 60 s (answered, the slowest, the
// median); then SIGTERM with the flood still on (how long the daemon takes
// to end).
void BM_HTTPFloodBeyondTheCap(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  for (auto _ : state) {
    if (!flood::RaiseDescriptorLimit(static_cast<rlim_t>(count) + 4096)) {
      state.SkipWithError("the descriptor limit cannot hold the flood");
      return;
    }
    HTTPDaemon d;
    if (!d.StartOrSkip(state)) return;
    const auto pipelined = d.PipelinedScripts(state);
    if (!pipelined) return;
    using httpserver::testing::ChurningHolders;
    using httpserver::testing::Holders;
    const Holders split{.send = "GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(2048, 'p') + "\r\n",
                        .then = d.host + "\r\n",
                        .gap = 1500ms};
    std::string upload_body = "{\"enabled\":false}";
    upload_body.resize(1000 * 1000, ' ');
    const Holders upload{.send = "POST /api/v1/settings/demo-mode HTTP/1.1\r\n" + d.host +
                                 "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n" + upload_body,
                         .trickle = 50ms,
                         .piece = 75};
    std::string lines = "GET /healthz HTTP/1.1\r\n" + d.host;
    for (int i = 0; lines.size() < 60 * 1000; ++i)
      lines += "X-Line-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    const Holders trickle{.send = lines, .trickle = 50ms, .piece = 75};
    std::vector<std::unique_ptr<ChurningHolders>> floods;
    switch (kind) {
      case 0: floods.push_back(std::make_unique<ChurningHolders>(d.port, count, split)); break;
      case 1: floods.push_back(std::make_unique<ChurningHolders>(d.port, count, upload)); break;
      case 2: floods.push_back(std::make_unique<ChurningHolders>(d.port, count, trickle)); break;
      default:
        for (const Holders& how : {split, upload, trickle, Holders{}, Holders{.send = *pipelined}}) {
          floods.push_back(std::make_unique<ChurningHolders>(d.port, count / 5, how));
        }
    }
    d.WaitHeld(std::min(count, 4000), 60s);
    std::this_thread::sleep_for(5s);
    state.counters["held_sockets"] = d.Now().sockets - d.before.sockets;
    // 30 new clients, one a second, each on a thread of its own.
    const std::string request = "GET /healthz HTTP/1.1\r\n" + d.host + "\r\n";
    std::vector<httpserver::testing::WholeRequests> got(30);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < got.size(); ++i) {
      clients.emplace_back([&, i] { got[i] = httpserver::testing::SendWholeRequests(d.port, request, 1, 1, 60s); });
      std::this_thread::sleep_for(1s);
    }
    for (std::thread& t : clients) t.join();
    std::vector<int64_t> took;
    int answered = 0;
    for (const auto& g : got) {
      answered += g.answered;
      if (g.answered > 0) took.push_back(g.slowest.count());
    }
    std::sort(took.begin(), took.end());
    state.counters["fresh_answered_of_30"] = answered;
    state.counters["fresh_slowest_ms"] = took.empty() ? 0 : static_cast<double>(took.back());
    state.counters["fresh_median_ms"] = took.empty() ? 0 : static_cast<double>(took[took.size() / 2]);
    d.BesideFlood(state);
    int closed = 0;
    for (const auto& f : floods) closed += f->Closed();
    state.counters["flood_closed"] = closed;
    state.counters["load1"] = Load1();
    // SIGTERM with the flood still on.
    const auto stop = Clock::now();
    state.counters["exit_status"] = d.server->Terminate(60s);
    state.counters["sigterm_s"] = std::chrono::duration<double>(Clock::now() - stop).count();
  }
}
BENCHMARK(BM_HTTPFloodBeyondTheCap)
    ->Args({0, 4600})
    ->Args({1, 600})
    ->Args({1, 2000})
    ->Args({1, 4600})
    ->Args({2, 4600})
    ->Args({3, 4600})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Starts `d` on a seeded file under a limit of `open_files` open files (0:
// the benchmark's own) and returns a stub on one channel to its gRPC port,
// kept as the agent keeps it, once its first call was answered OK; null,
// the benchmark skipped with why, otherwise.
std::unique_ptr<tarnix::v1::EventService::Stub> StartWithKeptChannel(benchmark::State& state, HTTPDaemon& d,
                                                                      int64_t open_files) {
  if (base::Status st = d.StartSeeded(static_cast<uint64_t>(open_files)); !st.ok()) {
    state.SkipWithError(st.error().message().c_str());
    return nullptr;
  }
  auto stub = tarnix::v1::EventService::NewStub(
      grpc::CreateChannel(d.server->grpc_addr(), grpc::InsecureChannelCredentials()));
  tarnix::v1::EventAck ack;
  if (!stub->PublishEvent(flood::Call().get(), flood::ToolCall("read_file"), &ack).ok()) {
    state.SkipWithError("the kept channel's first call failed");
    return nullptr;
  }
  return stub;
}

// The gRPC port beside a flood of its own: 300 connections that send
// nothing and 300 that send the HTTP/2 client preface alone, each
// connecting again as soon as it is closed. A client on one kept channel,
// as the agent keeps it, makes 200 calls one after another, 50 ms apart;
// then 10 new clients make one call each. Under a limit of open files of
// the argument (0: the test's own), which sizes the gRPC port's cap.
void BM_GRPCKeptChannelBesideFlood(benchmark::State& state) {
  constexpr int kSilent = 300, kPreface = 300, kCalls = 200, kFresh = 10;
  for (auto _ : state) {
    HTTPDaemon d;
    auto stub = StartWithKeptChannel(state, d, state.range(0));
    if (!stub) return;
    const std::string& addr = d.server->grpc_addr();
    const int grpc_port = std::stoi(addr.substr(addr.rfind(':') + 1));
    tarnix::v1::EventAck ack;
    {
      httpserver::testing::ChurningHolders silent(grpc_port, kSilent, httpserver::testing::Holders{});
      httpserver::testing::ChurningHolders preface(
          grpc_port, kPreface, httpserver::testing::Holders{.send = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"});
      std::this_thread::sleep_for(2s);
      int ok = 0, unavailable = 0;
      std::string first_failure;
      for (int i = 0; i < kCalls; ++i) {
        grpc::Status st = stub->PublishEvent(flood::Call(10s).get(), flood::ToolCall("read_file"), &ack);
        if (st.ok()) {
          ++ok;
        } else {
          unavailable += st.error_code() == grpc::StatusCode::UNAVAILABLE ? 1 : 0;
          if (first_failure.empty()) first_failure = st.error_message();
        }
        std::this_thread::sleep_for(50ms);
      }
      int fresh_ok = 0;
      double fresh_slowest = 0;
      for (int i = 0; i < kFresh; ++i) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto own = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
        const auto t0 = Clock::now();
        fresh_ok += tarnix::v1::EventService::NewStub(own)
                        ->PublishEvent(flood::Call(30s).get(), flood::ToolCall("read_file"), &ack)
                        .ok();
        fresh_slowest = std::max(fresh_slowest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      state.counters["kept_ok_of_200"] = ok;
      state.counters["kept_unavailable"] = unavailable;
      state.counters["fresh_ok_of_10"] = fresh_ok;
      state.counters["fresh_slowest_ms"] = fresh_slowest;
      state.counters["silent_closed"] = silent.Closed();
      state.counters["preface_closed"] = preface.Closed();
      if (!first_failure.empty()) std::fprintf(stderr, "first failure: %s\n", first_failure.c_str());
      state.counters["load1"] = Load1();
      // SIGTERM with the flood still on.
      const auto stop = Clock::now();
      state.counters["exit_status"] = d.server->Terminate(60s);
      state.counters["sigterm_s"] = std::chrono::duration<double>(Clock::now() - stop).count();
    }
  }
}
BENCHMARK(BM_GRPCKeptChannelBesideFlood)->Arg(1024)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The gRPC port beside more connections than its places, from one program
// (run it in a network namespace of its own to keep the flood's ports from
// the machine's others: `unshare -rn sh -c 'ip link set lo up && ...'`),
// each sending in one write what opens a WatchDecision stream of a request
// known nowhere and then nothing, reading nothing, and connecting again as
// soon as it is closed. The first argument is their count; the second the
// limit of open files (0: the benchmark's own), which sizes the port's cap.
// Beside them, a channel kept as the agent keeps it calls every 100 ms, 300
// times (the calls that failed), while 30 new channels, one a second, each
// make a first call (those answered OK, the slowest); then SIGTERM with the
// flood still on (how long the daemon takes to end).
void BM_GRPCWatchFlood(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  constexpr int kKeptCalls = 300, kFresh = 30;
  for (auto _ : state) {
    if (!flood::RaiseDescriptorLimit(static_cast<rlim_t>(count) + 4096)) {
      state.SkipWithError("the descriptor limit cannot hold the flood");
      return;
    }
    HTTPDaemon d;
    auto stub = StartWithKeptChannel(state, d, state.range(1));
    if (!stub) return;
    const std::string addr = d.server->grpc_addr();
    const int grpc_port = std::stoi(addr.substr(addr.rfind(':') + 1));
    tarnix::v1::EventAck ack;
    httpserver::testing::ChurningHolders watches(
        grpc_port, count, httpserver::testing::Holders{.send = flood::WatchDecisionBytes("made-up-request")});
    std::this_thread::sleep_for(5s);
    state.counters["held_sockets"] = d.Now().sockets - d.before.sockets;
    std::atomic<int> fresh_ok{0};
    std::atomic<int64_t> fresh_slowest_ms{0};
    std::string fresh_failure;  // the first, written by the thread below
    std::thread fresh([&] {
      for (int i = 0; i < kFresh; ++i) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto own = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
        const auto t0 = Clock::now();
        tarnix::v1::EventAck own_ack;
        const grpc::Status st = tarnix::v1::EventService::NewStub(own)->PublishEvent(
            flood::Call(30s).get(), flood::ToolCall("read_file"), &own_ack);
        const bool ok = st.ok();
        if (!ok && fresh_failure.empty()) fresh_failure = st.error_message();
        fresh_ok.fetch_add(ok ? 1 : 0);
        const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (ok && took > fresh_slowest_ms.load()) fresh_slowest_ms.store(took);
        std::this_thread::sleep_until(t0 + 1s);
      }
    });
    int failed = 0, unavailable = 0;
    std::string first_failure;
    auto next = Clock::now();
    for (int i = 0; i < kKeptCalls; ++i) {
      const grpc::Status st = stub->PublishEvent(flood::Call(10s).get(), flood::ToolCall("read_file"), &ack);
      if (!st.ok()) {
        ++failed;
        unavailable += st.error_code() == grpc::StatusCode::UNAVAILABLE ? 1 : 0;
        if (first_failure.empty()) first_failure = st.error_message();
      }
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
    fresh.join();
    if (!first_failure.empty()) std::fprintf(stderr, "first failure: %s\n", first_failure.c_str());
    if (!fresh_failure.empty()) std::fprintf(stderr, "a new channel's first failure: %s\n", fresh_failure.c_str());
    state.counters["kept_failed_of_300"] = failed;
    state.counters["kept_unavailable"] = unavailable;
    state.counters["fresh_ok_of_30"] = fresh_ok.load();
    state.counters["fresh_slowest_ms"] = static_cast<double>(fresh_slowest_ms.load());
    state.counters["watches_closed"] = watches.Closed();
    state.counters["load1"] = Load1();
    // SIGTERM with the flood still on.
    const auto stop = Clock::now();
    state.counters["exit_status"] = d.server->Terminate(60s);
    state.counters["sigterm_s"] = std::chrono::duration<double>(Clock::now() - stop).count();
  }
}
BENCHMARK(BM_GRPCWatchFlood)->Args({4500, 0})->Args({2000, 1024})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// SIGTERM after the daemon ran out of descriptors while clients made calls,
// each on a connection of its own: 8 clients for 10 s under a limit of open
// files of the argument; how long the daemon takes to end, and what the
// calls met.
void BM_GRPCStopAfterDescriptorsRanOut(benchmark::State& state) {
  const int clients_n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    HTTPDaemon d;
    if (base::Status st = d.StartSeeded(static_cast<uint64_t>(state.range(0))); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    const std::string addr = d.server->grpc_addr();
    std::atomic<int> ok{0}, failed{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::string first_failure;
    std::vector<std::thread> clients;
    for (int c = 0; c < clients_n; ++c) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          grpc::ChannelArguments args;
          args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
          auto own = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
          tarnix::v1::EventAck ack;
          const grpc::Status st = tarnix::v1::EventService::NewStub(own)->PublishEvent(
              flood::Call(20s).get(), flood::ToolCall("read_file"), &ack);
          (st.ok() ? ok : failed).fetch_add(1);
          if (!st.ok()) {
            std::lock_guard lock(mu);
            if (first_failure.empty()) first_failure = st.error_message();
          }
        }
      });
    }
    std::this_thread::sleep_for(10s);
    state.counters["fds_at_sigterm"] = d.Now().all;
    const auto t0 = Clock::now();
    state.counters["exit_status"] = d.server->Terminate(60s);
    state.counters["sigterm_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    stop.store(true);
    for (auto& t : clients) t.join();
    if (!first_failure.empty()) std::fprintf(stderr, "first failure: %s\n", first_failure.c_str());
    state.counters["calls_ok"] = ok.load();
    state.counters["calls_failed"] = failed.load();
    state.counters["log_lines_descriptors"] =
        flood::LinesWithAny(d.server->Output(), {"Too many open files", "for want of descriptors", "no_descriptor="});
    state.counters["load1"] = Load1();
  }
}
BENCHMARK(BM_GRPCStopAfterDescriptorsRanOut)
    ->Args({64, 8})
    ->Args({64, 64})
    ->Args({400, 64})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace orvel::desktop

BENCHMARK_MAIN();
