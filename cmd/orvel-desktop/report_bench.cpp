// The real orvel-desktop binary answering ReportAgentProcesses for one
// process whose command line is 256 KiB and 1 MiB of each word of the
// masking rule's vocabulary, glued to itself and apart: the median time of the
// answer over five calls, and the 1 MiB / 256 KiB ratio of the two (the
// daemon masks only the start of a command line it keeps, so neither grows
// with the line). Given a gRPC address ("127.0.0.1:9090"), it reports to a
// daemon already running there (another build's, to compare) instead of
// starting this build's.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/redact/test_util.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/inventory.grpc.pb.h"

namespace orvel::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";

// An ordinary line's words, then those of the masking rule's vocabulary.
std::vector<std::string> Words() {
  std::vector<std::string> words = {"claude --model opus --api-key sk-abc123def --file r.txt"};
  for (std::string& word : redact::testing::Vocabulary()) words.push_back(std::move(word));
  return words;
}

// `unit` repeated whole to at most `size` bytes: a command line is UTF-8
// (its message field is a string, which protobuf does not send unless it is
// UTF-8), so a word of several bytes (a zero-width space) is never cut.
std::string Repeated(const std::string& unit, size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The median time, in milliseconds, of five reports of one process with
// `cmdline`; a negative number when a call failed.
double ReportMillis(tarnix::v1::EndpointInventoryService::Stub& stub, const std::string& cmdline) {
  std::vector<double> took;
  for (int i = 0; i < 5; ++i) {
    tarnix::v1::AgentProcessReport report;
    report.set_tenant_id(kTenant);
    report.set_host_id("host-bench");
    report.set_host_name("workstation");
    report.set_host_os("linux");
    auto* p = report.add_processes();
    p->set_pid(4242);
    p->set_ppid(1);
    p->set_executable("/usr/bin/claude");
    p->set_cmdline(cmdline);
    p->set_first_seen(NowMillis() - 1000);
    p->set_last_seen(NowMillis());
    tarnix::v1::AgentProcessReportAck ack;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
    const Clock::time_point began = Clock::now();
    const grpc::Status st = stub.ReportAgentProcesses(&ctx, report, &ack);
    if (!st.ok()) {
      std::fprintf(stderr, "report failed: %s\n", st.error_message().c_str());
      return -1;
    }
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

std::string Shown(const std::string& word) {
  std::string out;
  for (char c : word) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

int Run(int argc, char** argv) {
  std::unique_ptr<testservers::DesktopServer> server;
  std::string address;
  if (argc > 1) {
    address = argv[1];
  } else {
    auto started = testservers::DesktopServer::Start();
    if (!started.ok()) {
      std::fprintf(stderr, "starting the daemon: %s\n", started.error().message().c_str());
      return 1;
    }
    server = std::move(*started);
    address = server->grpc_addr();
  }
  grpc::ChannelArguments channel_args;
  channel_args.SetMaxSendMessageSize(8 << 20);
  auto stub = tarnix::v1::EndpointInventoryService::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), channel_args));
  std::printf("%-58s %12s %12s %8s\n", "ReportAgentProcesses, one command line of", "256 KiB ms", "1 MiB ms", "ratio");
  double slowest = 0;
  for (const std::string& word : Words()) {
    for (const bool apart : {false, true}) {
      const std::string unit = apart ? word + " " : word;
      const double quarter = ReportMillis(*stub, Repeated(unit, 256 << 10));
      const double whole = ReportMillis(*stub, Repeated(unit, 1 << 20));
      if (quarter < 0 || whole < 0) return 1;
      std::printf("%-58s %12.2f %12.2f %8.2f\n", (Shown(word) + (apart ? " (apart)" : " (glued)")).c_str(), quarter,
                  whole, whole / quarter);
      slowest = std::max(slowest, whole);
    }
  }
  std::printf("slowest answer for 1 MiB: %.2f ms\n", slowest);
  return 0;
}

}  // namespace
}  // namespace orvel::desktop

int main(int argc, char** argv) { return orvel::desktop::Run(argc, argv); }
