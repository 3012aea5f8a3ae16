// What the limits tests and the limits benchmark send the real daemon: a
// file seeded with the rows tool calls name, rounds of ordinary calls, a
// flood of oversized names, a flood of approval requests, and the load
// average to print beside figures; for its HTTP side, the console's script
// (the largest answer it gives) and the descriptors the daemon holds.
//
//   auto path = flood::SeedFile(dir, /*tenants=*/2);     // tenants "t-0", "t-1" beside the default one
//   int ok = flood::Round(channel, 2000, 16);            // calls answered OK
//   flood::Outcome o = flood::OversizedNames(channel, 4, 25);
//   flood::Approvals a;
//   flood::SubmitApprovals(channel, 0, 4000, 2, 8, a);   // a.accepted, a.exhausted
//   auto script = flood::ConsoleScript(daemon->http_addr());   // "/assets/index-….js"
//   flood::Descriptors d = flood::DescriptorsOf(daemon->process_id());
//   int n = flood::LinesWithAny(daemon->Output(), {"Too many open files"});
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/uuid.h"
#include "internal/httpclient/client.h"
#include "internal/storage/sqlite/test_support.h"
#include "tarnix/v1/approvals.grpc.pb.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::desktop::flood {

inline constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";

// What a program that opens a WatchDecision stream and says nothing more
// sends, as one write on a new connection: the HTTP/2 client preface, an
// empty SETTINGS frame and the acknowledgement of the server's, the call's
// headers (HPACK literals) and its one message, which ends the client's
// side of stream 1. Read nothing after it and the stream stays open until
// its watch ends.
inline std::string WatchDecisionBytes(const std::string& request_id) {
  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    const size_t n = payload.size();
    f += static_cast<char>((n >> 16) & 0xff);
    f += static_cast<char>((n >> 8) & 0xff);
    f += static_cast<char>(n & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0x7f);
    f += payload;
    return f;
  };
  std::string headers;
  for (const auto& [name, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {":method", "POST"},
           {":scheme", "http"},
           {":path", "/tarnix.v1.ApprovalService/WatchDecision"},
           {":authority", "localhost"},
           {"content-type", "application/grpc"},
           {"te", "trailers"}}) {
    headers += '\0';  // a literal without indexing, its name new; lengths below 127
    headers += static_cast<char>(name.size());
    headers += name;
    headers += static_cast<char>(value.size());
    headers += value;
  }
  tarnix::v1::WatchDecisionRequest req;
  req.set_request_id(request_id);
  const std::string body = req.SerializeAsString();
  std::string message(1, '\0');  // not compressed
  for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((body.size() >> shift) & 0xff);
  message += body;
  constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4;
  constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, "") + frame(kSettings, kAck, 0, "") +
         frame(kHeaders, kEndHeaders, 1, headers) + frame(kData, kEndStream, 1, message);
}

// A client context whose deadline no loaded machine comes near.
inline std::unique_ptr<grpc::ClientContext> Call(std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// "1.23 1.10 0.98".
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The path of the console's main script ("/assets/index-….js"), as its
// page at "/" on `http_addr` names it.
inline base::Result<std::string> ConsoleScript(const std::string& http_addr) {
  auto page = httpclient::Client({.timeout = std::chrono::seconds(30)}).Get("http://" + http_addr + "/");
  if (!page.ok()) return page.error();
  const size_t at = page->body.find("src=\"/assets/index-");
  const size_t end = at == std::string::npos ? at : page->body.find('"', at + 5);
  if (end == std::string::npos) return base::Error::New("flood: no script named by the console's page");
  return page->body.substr(at + 5, end - at - 5);
}

// Room for `needed` descriptors in this process (and so in a daemon it
// starts, which inherits the limit); false when the hard limit is lower.
inline bool RaiseDescriptorLimit(rlim_t needed) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= needed) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < needed) return false;
  lim.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// The descriptors a process holds open, and how many of them are sockets.
struct Descriptors {
  int all = 0;
  int sockets = 0;
};
inline Descriptors DescriptorsOf(int pid) {
  Descriptors out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    ++out.all;
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.string().starts_with("socket:")) ++out.sockets;
  }
  return out;
}

// How many lines of `text` (a daemon's log) hold any of `parts`; a line
// that holds several counts once.
inline int LinesWithAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  int n = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    n += std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return line.find(part) != std::string_view::npos; })
             ? 1
             : 0;
  }
  return n;
}

// A migrated file in `dir` with the default tenant's agent a1, server srv-1
// and session s1, and `tenants` more tenants ("t-0", "t-1", ...).
inline base::Result<std::string> SeedFile(const sqlite::testing::TempDir& dir, int tenants = 0) {
  auto db = sqlite::testing::OpenMigrated(dir);
  if (!db.ok()) return db.error();
  sqlite::Handle& h = (*db)->Pool();
  base::Status st = h.WithTx(base::Context(), [&](sqlite::Tx& tx) -> base::Status {
    for (const char* sql : {
             "INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')",
             "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', ?, 'agent', 'desktop')",
             "INSERT INTO mcp_servers (id, tenant_id) VALUES ('srv-1', ?)",
             "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('s1', ?, 'a1', 'e1')",
         }) {
      if (auto r = tx.Exec(sql, kTenant); !r.ok()) return r.error();
    }
    for (int i = 0; i < tenants; ++i) {
      const std::string id = "t-" + std::to_string(i);
      if (auto r = tx.Exec("INSERT INTO tenants (id, name, slug) VALUES (?, ?, ?)", id, id, id); !r.ok()) {
        return r.error();
      }
    }
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return sqlite::testing::DBFile(dir);
}

// A tool call of session s1 naming `tool`.
inline tarnix::v1::Event ToolCall(const std::string& tool) {
  tarnix::v1::Event ev;
  ev.set_event_id(base::NewUUID());
  ev.set_kind(tarnix::v1::EVENT_KIND_TOOL_CALL);
  ev.set_tenant_id(kTenant);
  ev.set_agent_id("a1");
  ev.set_session_id("s1");
  ev.set_server_id("srv-1");
  ev.set_payload_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"("}})");
  return ev;
}

// `calls` ordinary tool calls (five tools) from `clients` clients at once;
// how many were answered OK.
inline int Round(const std::shared_ptr<grpc::Channel>& channel, int calls, int clients) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      auto stub = tarnix::v1::EventService::NewStub(channel);
      for (int i = t; i < calls; i += clients) {
        tarnix::v1::EventAck ack;
        if (stub->PublishEvent(Call().get(), ToolCall("tool-" + std::to_string(i % 5)), &ack).ok()) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return ok.load();
}

// The median time of 30 calls one after another, in milliseconds, and how
// many of them were answered OK.
struct Sequential {
  double median_millis = 0;
  int ok = 0;
};
inline Sequential SequentialCalls(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = tarnix::v1::EventService::NewStub(channel);
  Sequential out;
  std::vector<double> took;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    tarnix::v1::EventAck ack;
    if (stub->PublishEvent(Call().get(), ToolCall("read_file"), &ack).ok()) ++out.ok;
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  out.median_millis = took[took.size() / 2];
  return out;
}

// What a flood met: the requests refused as the daemon refuses oversized
// names, the others, and the first of those.
struct Outcome {
  int refused = 0;
  int other = 0;
  std::string first_other;
};

// From `clients` clients, `each` times: one tool call whose tool name is 3
// MiB, and one batch of 10 tool calls whose agent identifiers are 300 KB.
inline Outcome OversizedNames(const std::shared_ptr<grpc::Channel>& channel, int clients, int each) {
  std::atomic<int> refused{0}, other{0};
  std::mutex mu;
  std::string first_other;
  auto note_other = [&](const std::string& what) {
    ++other;
    std::lock_guard lock(mu);
    if (first_other.empty()) first_other = what;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      auto stub = tarnix::v1::EventService::NewStub(channel);
      const std::string huge(3 << 20, 'x');
      for (int i = 0; i < each; ++i) {
        tarnix::v1::EventAck ack;
        grpc::Status st = stub->PublishEvent(Call().get(), ToolCall(huge + std::to_string(i)), &ack);
        if (st.error_code() == grpc::StatusCode::INVALID_ARGUMENT &&
            st.error_message() == "payload_json.params.name longer than 1024 bytes") {
          ++refused;
        } else {
          note_other(std::to_string(st.error_code()) + " " + st.error_message());
        }
        tarnix::v1::EventBatch batch;
        for (int j = 0; j < 10; ++j) {
          tarnix::v1::Event ev = ToolCall("read_file");
          ev.set_agent_id(std::string(300'000, 'a') + std::to_string(j));
          *batch.add_events() = ev;
        }
        tarnix::v1::BatchAck batch_ack;
        st = stub->PublishBatch(Call().get(), batch, &batch_ack);
        if (st.ok() && batch_ack.rejected() == 10) {
          ++refused;
        } else {
          note_other("batch: " + std::to_string(st.error_code()) + " " + st.error_message() + ", " +
                     std::to_string(batch_ack.accepted()) + " accepted");
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return {refused.load(), other.load(), first_other};
}

// What a flood of approval requests met: the identifiers accepted, the
// requests refused for a tenant at its bound, those whose expiry was not
// the longest time-out after the call, and the other answers.
struct Approvals {
  std::set<std::string> accepted;
  int exhausted = 0;
  int wrong_expiry = 0;
  int other = 0;
  std::string first_other;
};

// Requests [from, to) of 64 KiB asking for the longest time-out there is,
// request i for tenant "t-<i % tenants>", from `clients` clients at once;
// what they met is added to `out`.
inline void SubmitApprovals(const std::shared_ptr<grpc::Channel>& channel, int from, int to, int tenants, int clients,
                            Approvals& out) {
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto stub = tarnix::v1::ApprovalService::NewStub(channel);
      const std::string payload(64 * 1024, 'p');
      for (int i = from + c; i < to; i += clients) {
        tarnix::v1::SubmitApprovalRequest req;
        req.set_tenant_id("t-" + std::to_string(i % tenants));
        req.set_tool_name("write_file");
        req.set_raw_payload(payload);
        req.set_timeout_seconds(2'147'483'647);
        tarnix::v1::SubmitApprovalResponse res;
        const auto asked = std::chrono::system_clock::now();
        grpc::Status st = stub->SubmitApproval(Call().get(), req, &res);
        std::lock_guard lock(mu);
        if (st.ok()) {
          const auto day_after =
              std::chrono::duration_cast<std::chrono::milliseconds>((asked + std::chrono::hours(24)).time_since_epoch())
                  .count();
          if (res.expires_at() < day_after - 60'000 || res.expires_at() > day_after + 60'000) ++out.wrong_expiry;
          out.accepted.insert(res.request_id());
        } else if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
                   st.error_message().find("pending requests, the most it may") != std::string::npos) {
          ++out.exhausted;
        } else {
          ++out.other;
          if (out.first_other.empty()) out.first_other = std::to_string(st.error_code()) + " " + st.error_message();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace orvel::desktop::flood
