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
//    accepted requests found in the file after the daemon stopped.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/orvel-desktop/flood_util.h"
#include "internal/storage/sqlite/db.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/approvals.grpc.pb.h"

namespace orvel::desktop {
namespace {

double Load1() { return std::stod(flood::LoadAverage()); }

struct Daemon {
  sqlite::testing::TempDir dir;
  std::unique_ptr<testservers::DesktopServer> server;
  std::shared_ptr<grpc::Channel> channel;

  base::Status Start(int tenants) {
    auto path = flood::SeedFile(dir, tenants);
    if (!path.ok()) return path.error();
    auto started = testservers::DesktopServer::Start({.db_path = *path});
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

}  // namespace
}  // namespace orvel::desktop

BENCHMARK_MAIN();
