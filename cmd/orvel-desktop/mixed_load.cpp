/*
 * Drives load against a running desktop daemon for tests. MixedLoad starts its worker threads in
 * its constructor: they publish event batches over gRPC, submit approvals and decide them over
 * HTTP, read console API routes, and fetch the root page with its linked files, until Stop joins
 * them and returns the counts. Every timed call goes through Took into per-kind log-scale
 * histograms guarded by mu_. The shared call counter calls_ sets which session events go to, and
 * approvers and readers follow it. PrepareLoadDatabase migrates a database and inserts the rows
 * these calls name. ResendingClients builds fixed batches up front, sends each repeatedly, and
 * counts in the database the events stored never or twice.
 */
#include "cmd/orvel-desktop/mixed_load.h"

#include <grpcpp/grpcpp.h>
#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <stop_token>

#include "internal/base/uuid.h"
#include "internal/httpclient/client.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/migrate.h"
#include "tarnix/v1/approvals.grpc.pb.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;

// The agent and server every event and approval names; PrepareLoadDatabase inserts rows under
// these same identifiers.
constexpr std::string_view kAgent = "load-agent";
constexpr std::string_view kServer = "load-server";

// Sessions run from 0 to sessions-1; for ResendingClients, client c writes its tool calls into
// session c.
std::string SessionID(int i) { return "load-session-" + std::to_string(i); }

// The session of the n-th call of all publishers: each session takes
// `calls_per_session` calls before the next one begins, as an agent's
// sessions end and others start; after the last, the first again.
int SessionOf(int64_t n, const MixedLoadOptions& options) {
  // For example, with calls_per_session 100 and sessions 4, call 250 goes to session 2 and call
  // 450 to session (4 % 4) 0.
  return static_cast<int>((n / options.calls_per_session) % options.sessions);
}

// The buckets of MixedLoad::Times: the first holds what took up to 0.1 ms,
// each next one 2 % longer answers, the last everything past some 3 hours.
constexpr double kFirstBucket = 1e-4;
// Bucket i holds answers above kFirstBucket·1.02^(i-1) and up to kFirstBucket·1.02^i.
constexpr double kBucketRatio = 1.02;
constexpr size_t kBuckets = 1000;

// A calendar time for event timestamps, unlike the steady_clock durations timed elsewhere.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Submits `n` approvals with no agent, session or server, each given an hour before timing out,
// and returns their request IDs in order. The first failed call returns its error and drops the
// IDs gathered so far; `n` of zero or less returns an empty list without dialling.
base::Result<std::vector<std::string>> SubmitPendingApprovals(const std::string& grpc_addr, std::string_view tenant,
                                                              int n) {
  auto stub = tarnix::v1::ApprovalService::NewStub(grpc::CreateChannel(grpc_addr, grpc::InsecureChannelCredentials()));
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    tarnix::v1::SubmitApprovalRequest req;
    req.set_tenant_id(std::string(tenant));
    req.set_tool_name("write_file");
    req.set_raw_payload(R"({"path":"/etc/hosts"})");
    req.set_timeout_seconds(3600);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    tarnix::v1::SubmitApprovalResponse res;
    if (const grpc::Status st = stub->SubmitApproval(&ctx, req, &res); !st.ok()) {
      return base::Error::New("submit approval: " + st.error_message());
    }
    ids.push_back(res.request_id());
  }
  return ids;
}

// Opens the database, runs every up migration, then inserts in one transaction the tenant, the
// agent, the server and `sessions` sessions. INSERT OR IGNORE makes a second run on the same file
// add nothing, and the first failing statement's error is returned from the transaction callback.
base::Status PrepareLoadDatabase(const std::string& path, const MixedLoadOptions& options) {
  sqlite::Config cfg = sqlite::DefaultConfig();
  cfg.path = path;
  auto db = sqlite::NewDB(base::Context(), cfg);
  if (!db.ok()) return db.error();
  sqlite::Handle& h = (*db)->Pool();
  if (auto st = sqlite::Run(base::Context(), h, sqlite::kDirectionUp); !st.ok()) return st;
  return h.WithTx(base::Context(), [&](sqlite::Tx& tx) -> base::Status {
    // Keeps only the status of tx.Exec, so each insert below is a single check.
    auto exec = [&](std::string_view sql, auto... args) -> base::Status {
      if (auto r = tx.Exec(sql, args...); !r.ok()) return r.error();
      return base::OkStatus();
    };
    if (auto st =
            exec("INSERT OR IGNORE INTO tenants (id, name, slug) VALUES (?, 'default', 'default')", options.tenant);
        !st.ok()) {
      return st;
    }
    if (auto st = exec("INSERT OR IGNORE INTO agents (id, tenant_id, name, kind) VALUES (?, ?, 'load', 'desktop')",
                       kAgent, options.tenant);
        !st.ok()) {
      return st;
    }
    if (auto st = exec("INSERT OR IGNORE INTO mcp_servers (id, tenant_id) VALUES (?, ?)", kServer, options.tenant);
        !st.ok()) {
      return st;
    }
    // Each session's external_id is its ID prefixed with "external-".
    for (int i = 0; i < options.sessions; ++i) {
      if (auto st = exec("INSERT OR IGNORE INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, ?, ?)",
                         SessionID(i), options.tenant, kAgent, "external-" + SessionID(i));
          !st.ok()) {
        return st;
      }
    }
    return base::OkStatus();
  });
}

// The workers read http_, grpc_ and options_, which the initializer list sets before the body
// starts any thread, so load is under way before the constructor returns.
MixedLoad::MixedLoad(const testservers::DesktopServer& daemon, MixedLoadOptions options)
    : http_(daemon.url()), grpc_(daemon.grpc_addr()), options_(std::move(options)) {
  for (int i = 0; i < options_.publishers; ++i) threads_.emplace_back([this, i] { Publish(i); });
  for (int i = 0; i < options_.approvers; ++i) threads_.emplace_back([this, i] { Approve(i); });
  for (int i = 0; i < options_.readers; ++i) threads_.emplace_back([this, i] { Read(i); });
  for (int i = 0; i < options_.page_loaders; ++i) threads_.emplace_back([this] { LoadPages(); });
}

// Buckets are sized on the first Add. For 1 ms: ln(10)/ln(1.02) ≈ 116.3, rounded up to bucket 117,
// whose upper end 1e-4·1.02^117 ≈ 1.014 ms is the first at or above 1 ms.
void MixedLoad::Times::Add(double seconds) {
  if (buckets_.empty()) buckets_.resize(kBuckets);
  const double at = seconds <= kFirstBucket ? 0 : std::ceil(std::log(seconds / kFirstBucket) / std::log(kBucketRatio));
  // Anything past the last bucket's bound is kept in the last bucket.
  ++buckets_[std::min(static_cast<size_t>(at), kBuckets - 1)];
  ++count_;
}

// Median and 99th percentile are each a bucket's upper end, so they can read up to 2 % high. With
// 10 answers the median is rank 5 and p99 rank 9 (10·99/100), both 0-based; with none, both keep
// their defaults.
MixedLoad::Counts::Answers MixedLoad::Times::Summary() const {
  Counts::Answers a{.count = count_};
  // The upper end of the bucket that holds the answer of rank `rank`.
  auto at_rank = [&](int64_t rank) {
    int64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      // `seen` counts answers in buckets 0..i, so the first bucket where it passes the 0-based
      // rank holds that answer.
      if (seen > rank) return kFirstBucket * std::pow(kBucketRatio, static_cast<double>(i));
    }
    // Every Add raises both a bucket and count_, so a rank below count_ is always found before
    // this.
    return 0.0;
  };
  if (count_ > 0) {
    a.median = at_rank(count_ / 2);
    a.p99 = at_rank(count_ * 99 / 100);
  }
  return a;
}

// The atomic counters change outside mu_, so they and the times in one snapshot can differ by
// calls still finishing.
MixedLoad::Counts MixedLoad::Now() const {
  std::lock_guard lock(mu_);
  Counts c{.events = events_.load(),
           .approvals = approvals_.load(),
           .reads = reads_.load(),
           .pages = pages_.load(),
           .failures = failures_.load(),
           .first_failure = first_failure_,
           .slowest = slowest_};
  for (const auto& [kind, times] : times_) c.answers[kind] = times.Summary();
  return c;
}

// Called after every call whatever its outcome, so failed and timed-out calls are timed as well.
void MixedLoad::Took(const std::string& kind, std::chrono::steady_clock::time_point started) {
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::lock_guard lock(mu_);
  double& slowest = slowest_[kind];
  slowest = std::max(slowest, took);
  times_[kind].Add(took);
}

// The count is atomic and added before the lock; only the first message is kept.
void MixedLoad::Failed(int64_t n, const std::string& what) {
  failures_ += n;
  std::lock_guard lock(mu_);
  if (first_failure_.empty()) first_failure_ = what;
}

// Workers check stop_ only between calls, so Stop waits for calls in flight, up to their deadline
// or timeout (120 s for a publish). A second Stop finds no joinable thread and returns the same
// counts.
MixedLoad::Counts MixedLoad::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  return Now();
}

void MixedLoad::Publish(int client) {
  auto stub = tarnix::v1::EventService::NewStub(grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials()));
  // Text the agent would send along (a file's content, say), to reach the
  // payload size asked for.
  const std::string padding =
      options_.payload_bytes > 150
          ? R"(,"content":")" + std::string(static_cast<size_t>(options_.payload_bytes - 150), 'x') + "\""
          : std::string();
  while (!stop_) {
    tarnix::v1::EventBatch batch;
    // fetch_add gives each batch its own range of call numbers: with batch 10 and first 30, this
    // batch is calls 30 to 39, whatever other publishers take meanwhile.
    const int64_t first = calls_.fetch_add(options_.batch);
    for (int i = 0; i < options_.batch; ++i) {
      tarnix::v1::Event& ev = *batch.add_events();
      ev.set_event_id(base::NewUUID());
      ev.set_kind(tarnix::v1::EVENT_KIND_TOOL_CALL);
      ev.set_tenant_id(options_.tenant);
      ev.set_agent_id(std::string(kAgent));
      // A batch that crosses a `calls_per_session` boundary is split across two sessions.
      ev.set_session_id(SessionID(SessionOf(first + i, options_)));
      ev.set_server_id(std::string(kServer));
      ev.set_timestamp(NowMillis());
      // Tool names cycle through tool-0 to tool-4 by call number; the file path is one per
      // publisher.
      ev.set_payload_json(R"({"jsonrpc":"2.0","id":)" + std::to_string(first + i) +
                          R"(,"method":"tools/call","params":{"name":"tool-)" + std::to_string((first + i) % 5) +
                          R"(","arguments":{"path":"/home/user/project/file-)" + std::to_string(client) + R"(.txt")" +
                          padding + "}}}");
    }
    grpc::ClientContext ctx;
    // As long as an agent would wait: a daemon built with the sanitizers on
    // a machine of two busy cores may take tens of seconds over a batch, and
    // one past its deadline is refused whole.
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    tarnix::v1::BatchAck ack;
    const auto started = std::chrono::steady_clock::now();
    const grpc::Status st = stub->PublishBatch(&ctx, batch, &ack);
    Took("publish", started);
    if (st.ok()) {
      events_ += ack.accepted();
      // A batch accepted in part counts the rest as failures.
      if (ack.accepted() != options_.batch) Failed(options_.batch - ack.accepted(), "publish: events refused");
    } else {
      Failed(options_.batch, "publish: " + st.error_message());
      // A failed call pauses the publisher, so one that keeps failing doesn't spin in a tight
      // loop.
      std::this_thread::sleep_for(100ms);
    }
  }
}

// Each round submits one approval in the publishers' current session, then approves it through the
// console's HTTP API, timing both halves.
void MixedLoad::Approve(int client) {
  auto stub = tarnix::v1::ApprovalService::NewStub(grpc::CreateChannel(grpc_, grpc::InsecureChannelCredentials()));
  const httpclient::Client http({.timeout = 120s});
  for (int64_t n = 0; !stop_; ++n) {
    tarnix::v1::SubmitApprovalRequest req;
    req.set_tenant_id(options_.tenant);
    req.set_agent_id(std::string(kAgent));
    req.set_session_id(SessionID(SessionOf(calls_.load(), options_)));
    req.set_server_id(std::string(kServer));
    req.set_tool_name("write_file");
    req.set_raw_payload(R"({"path":"/home/user/project/approved-)" + std::to_string(client) + R"(.txt"})");
    req.set_timeout_seconds(3600);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    tarnix::v1::SubmitApprovalResponse res;
    auto started = std::chrono::steady_clock::now();
    const grpc::Status st = stub->SubmitApproval(&ctx, req, &res);
    Took("submit", started);
    if (!st.ok()) {
      Failed(1, "submit: " + st.error_message());
      std::this_thread::sleep_for(100ms);
      continue;
    }
    // A user approves it at once in the console, from an address of its
    // own, with the console's CSRF cookie and header.
    const std::string from = "10.250." + std::to_string(client % 250) + "." + std::to_string(n % 250 + 1);
    // The cookie and the header carry the same value.
    const std::string csrf = "load-" + std::to_string(client);
    started = std::chrono::steady_clock::now();
    auto decided = http.Post(http_ + "/api/v1/approvals/" + res.request_id() + "/decide",
                             {{"Content-Type", "application/json"},
                              {"X-Forwarded-For", from},
                              {"Cookie", "orvel_csrf=" + csrf},
                              {"X-CSRF-Token", csrf}},
                             R"({"status":"approved"})");
    Took("decide", started);
    if (decided.ok() && decided->status == 200) {
      ++approvals_;
    } else {
      Failed(1, "decide: " + (decided.ok() ? decided->status_text + " " + decided->body : decided.error().message()));
    }
  }
}

// Walks the seven routes in turn, one request per round.
void MixedLoad::Read(int client) {
  // 256 << 20 is 256 MiB, the largest response body accepted.
  const httpclient::Client http({.timeout = 30s, .max_response_bytes = 256 << 20});
  const std::vector<std::string> routes = {"/api/v1/calls?limit=50",
                                           "/api/v1/dashboard/summary",
                                           "/api/v1/sessions",
                                           "/api/v1/detections?limit=50",
                                           "/api/v1/audit?limit=50",
                                           "/api/v1/agents",
                                           "graph"};
  for (int64_t n = 0; !stop_; ++n) {
    std::string route = routes[static_cast<size_t>(n) % routes.size()];
    if (route == "graph") {
      // The graph of the session written last before the current one: a
      // user looking at a session that just ended.
      const int current = SessionOf(calls_.load(), options_);
      // With 4 sessions and the publishers in session 0, this asks for session 3's graph.
      route = "/api/v1/graph/sessions/" + SessionID((current + options_.sessions - 1) % options_.sessions);
    }
    // Each forwarded address comes back every 2000 reads, well inside the
    // per-client rate.
    const int64_t k = n % 2000;
    const std::string from =
        "10." + std::to_string(client % 250) + "." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
    const auto started = std::chrono::steady_clock::now();
    auto res = http.Get(http_ + route, {{"X-Forwarded-For", from}});
    // Graphs are timed under one "graph" kind whatever the session; every other route under its
    // path with query.
    Took(route.rfind("/api/v1/graph/", 0) == 0 ? "graph" : route, started);
    if (res.ok() && res->status == 200) {
      ++reads_;
    } else {
      Failed(1, route + ": " + (res.ok() ? res->status_text + " " + res->body : res.error().message()));
    }
  }
}

// Loads the root page, then every quoted absolute src or href in it, counting each successful
// fetch as a page; a link named twice is fetched twice.
void MixedLoad::LoadPages() {
  const httpclient::Client http({.timeout = 30s});
  // Static, so compiled once and shared by every page loader.
  static const RE2 kLinked(R"re((?:src|href)="(/[^"]+)")re");
  while (!stop_) {
    const auto started = std::chrono::steady_clock::now();
    auto page = http.Get(http_ + "/");
    Took("page", started);
    if (!page.ok() || page->status != 200) {
      Failed(1, "/: " + (page.ok() ? page->status_text : page.error().message()));
      std::this_thread::sleep_for(100ms);
      continue;
    }
    ++pages_;
    re2::StringPiece rest(page->body);
    // FindAndConsume moves `rest` past each match, so links are visited once each, in page order,
    // and stop_ can end a page midway.
    for (std::string linked; !stop_ && RE2::FindAndConsume(&rest, kLinked, &linked);) {
      auto file = http.Get(http_ + linked);
      if (file.ok() && file->status == 200) {
        ++pages_;
      } else {
        Failed(1, linked + ": " + (file.ok() ? file->status_text : file.error().message()));
      }
    }
  }
}

// `ids` has the same order as `events`, one identifier per event.
struct ResendingClients::Batch {
  tarnix::v1::EventBatch events;
  std::vector<std::string> ids;  // in order: a tool call's row, an audit row's resource
};

namespace {

// "?, ?, ..." for `n` values.
std::string Placeholders(size_t n) {
  // Three values give "?, ?, ?".
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The first column of `sql`'s rows, with `ids` bound to its placeholders;
// the second column too when there is one (a count), else 1.
std::map<std::string, int64_t> CountsOf(sqlite::Handle& db, const std::string& sql, std::span<const std::string> ids) {
  // A query that fails returns an empty map, which callers read as no rows at all.
  std::map<std::string, int64_t> out;
  const std::vector<sqlite::Arg> args(ids.begin(), ids.end());
  auto rows = db.QueryArgs(base::Context(), sql, args);
  if (!rows.ok()) return out;
  while (rows->Next()) out[rows->Text(0)] = rows->ColumnCount() > 1 ? rows->Int64(1) : 1;
  return out;
}

// Every row of `ids` (a call under its identifier, an audit event under its
// resource), by identifier.
std::map<std::string, int64_t> RowsOf(sqlite::Handle& db, std::span<const std::string> ids) {
  // Sums, per identifier, its calls rows and its audit_events rows. 2500 identifiers run as three
  // chunks of 1000, 1000 and 500.
  std::map<std::string, int64_t> out;
  // At most so many values bound to one statement.
  constexpr size_t kChunk = 1000;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    const auto chunk = ids.subspan(at, std::min(kChunk, ids.size() - at));
    for (const auto& [id, n] :
         CountsOf(db, "SELECT id FROM calls WHERE id IN (" + Placeholders(chunk.size()) + ")", chunk)) {
      out[id] += n;
    }
    for (const auto& [id, n] : CountsOf(db,
                                        "SELECT resource_id, COUNT(*) FROM audit_events WHERE resource_id IN (" +
                                            Placeholders(chunk.size()) + ") GROUP BY resource_id",
                                        chunk)) {
      out[id] += n;
    }
  }
  return out;
}

}  // namespace

// If the database will not open, db_ stays null and no event counts as stored. Batches are laid
// out client by client, batch `b` of client `c` at c·batches+b, and are all built before any
// client thread starts.
ResendingClients::ResendingClients(const std::string& path, const std::string& grpc_addr, ResendOptions options)
    : grpc_addr_(grpc_addr), options_(std::move(options)) {
  sqlite::Config cfg = sqlite::DefaultConfig();
  cfg.path = path;
  if (auto db = sqlite::NewDB(base::Context(), cfg); db.ok()) db_ = std::move(*db);
  const int64_t now = NowMillis();
  for (int c = 0; c < options_.clients; ++c) {
    for (int b = 0; b < options_.batches; ++b) {
      Batch& batch = batches_.emplace_back();
      for (int i = 0; i < options_.batch; ++i) {
        tarnix::v1::Event& ev = *batch.events.add_events();
        ev.set_event_id(base::NewUUID());
        ev.set_tenant_id(options_.tenant);
        ev.set_agent_id(std::string(kAgent));
        // Sent again, an event carries the time it was first made.
        ev.set_timestamp(now + i);
        // In a batch of 4: tool call, audit, tool call, audit; tool calls go to the client's own
        // session.
        if (i % 2 == 0) {
          ev.set_kind(tarnix::v1::EVENT_KIND_TOOL_CALL);
          ev.set_session_id(SessionID(c));
          ev.set_server_id(std::string(kServer));
          ev.set_payload_json(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                              R"(,"method":"tools/call","params":{"name":"resend-tool-)" + std::to_string(i % 5) +
                              R"("}})");
        } else {
          ev.set_kind(tarnix::v1::EVENT_KIND_AUDIT);
          ev.set_payload_json(R"({"action":"resend.probe","resource_kind":"probe"})");
        }
        batch.ids.push_back(ev.event_id());
      }
    }
  }
  for (int c = 0; c < options_.clients; ++c) threads_.emplace_back([this, c] { Run(c); });
}

// Joins clients after their calls in flight end.
ResendingClients::~ResendingClients() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Counts rows, so an event stored twice adds 2.
int64_t ResendingClients::Stored(std::span<const std::string> ids) {
  if (db_ == nullptr) return 0;
  int64_t n = 0;
  for (const auto& [id, rows] : RowsOf(db_->Pool(), ids)) n += rows;
  return n;
}

void ResendingClients::Run(int client) {
  auto stub = tarnix::v1::EventService::NewStub(grpc::CreateChannel(grpc_addr_, grpc::InsecureChannelCredentials()));
  enum Mode { kDeadline, kCancel, kPatient };
  // With early ends, clients 0, 3, 6… send with a short deadline, 1, 4, 7… cancel their calls, and
  // 2, 5, 8… wait.
  const Mode mode = options_.early_ends ? static_cast<Mode>(client % 3) : kPatient;
  for (int b = 0; b < options_.batches && !stop_; ++b) {
    // Client 2's batch 1, with batches 3, is batches_[7].
    const Batch& batch = batches_[static_cast<size_t>(client * options_.batches + b)];
    const std::span<const std::string> ids(batch.ids);
    // Answers that accepted the whole batch: after the first, it is sent
    // once more, as by a client whose answer was lost.
    int whole = 0;
    while (!stop_) {
      // Taken before sending, to tell when the daemon acknowledges events it already stored.
      const int64_t stored_before = Stored(ids);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + (mode == kDeadline ? options_.deadline : options_.patient));
      std::jthread cancel;
      if (mode == kCancel) {
        // The wait's predicate is always false, so only cancel_after passing or a stop request
        // ends it; the call is cancelled only when no stop was asked, that is when it is still
        // running.
        cancel = std::jthread([&ctx, after = options_.cancel_after](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, stop, after, [] { return false; });
          if (!stop.stop_requested()) ctx.TryCancel();
        });
      }
      tarnix::v1::BatchAck ack;
      const auto started = std::chrono::steady_clock::now();
      const grpc::Status st = stub->PublishBatch(&ctx, batch.events, &ack);
      const auto ended = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(ended - started).count();
      // The thread holds a reference to ctx, so it is stopped and joined before ctx leaves scope;
      // request_stop wakes its wait at once.
      if (cancel.joinable()) {
        cancel.request_stop();
        cancel.join();
      }
      Attempt attempt{.client = client, .batch = b, .code = st.error_code(), .seconds = seconds, .ended = ended};
      if (st.ok()) {
        attempt.accepted = ack.accepted();
        attempt.stored = static_cast<int>(Stored(ids));
        // The events it counted, the first ones (the parts go in order), and
        // what of them is stored (a row too many when one is stored twice).
        const auto acknowledged = static_cast<size_t>(std::clamp(ack.accepted(), 0, options_.batch));
        const int64_t counted = Stored(ids.first(acknowledged));
        std::lock_guard lock(mu_);
        // Miscounted when the acknowledged events or the whole batch hold other than `accepted`
        // rows.
        if (counted != ack.accepted() || attempt.stored != ack.accepted()) ++miscounted_;
        // Counts an acknowledgement of a batch whose rows were already stored before it was sent.
        if (stored_before > 0 && ack.accepted() >= stored_before) ++sent_again_;
        acknowledged_.insert(acknowledged_.end(), ids.begin(), ids.begin() + static_cast<ptrdiff_t>(acknowledged));
      }
      {
        std::lock_guard lock(mu_);
        attempts_.push_back(attempt);
      }
      const bool all = st.ok() && ack.accepted() == options_.batch;
      // A batch ends after its second full acceptance; a refused or partial send is retried after
      // options_.pause, for as long as stop_ is unset.
      if (all && ++whole == 2) break;
      if (!all) std::this_thread::sleep_for(options_.pause);
    }
  }
  // Only a client that sent every batch before stop_ is counted as done.
  if (!stop_) ++done_;
}

// Lists, sorted and once each, the acknowledged events that have no row. With no database every
// acknowledged event is returned.
std::vector<std::string> ResendingClients::Lost() {
  std::vector<std::string> acknowledged;
  {
    std::lock_guard lock(mu_);
    const std::set<std::string> once(acknowledged_.begin(), acknowledged_.end());
    acknowledged.assign(once.begin(), once.end());
  }
  std::vector<std::string> lost;
  if (db_ == nullptr) return acknowledged;
  const std::map<std::string, int64_t> rows = RowsOf(db_->Pool(), acknowledged);
  for (const std::string& id : acknowledged) {
    if (!rows.count(id)) lost.push_back(id);
  }
  return lost;
}

// Polls every 50 ms until every client is done or `limit` passes, then stops and joins the clients
// either way; `finished` is read before the stop.
ResendingClients::Outcome ResendingClients::Wait(std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit;
       done_ < options_.clients && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Outcome out{.finished = done_ == options_.clients};
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (const Batch& batch : batches_) {
    const std::map<std::string, int64_t> rows =
        db_ != nullptr ? RowsOf(db_->Pool(), batch.ids) : std::map<std::string, int64_t>{};
    for (const std::string& id : batch.ids) {
      ++out.events;
      const auto it = rows.find(id);
      if (it == rows.end()) {
        ++out.unstored;
      } else if (it->second > 1) {
        ++out.twice;
      }
    }
  }
  // A tool call's graph rows: one edge of each kind per call of the
  // session (the clients' sessions are theirs alone).
  if (db_ != nullptr) {
    for (int c = 0; c < options_.clients; ++c) {
      auto row = db_->Pool().QueryRow(base::Context(),
                                      "SELECT (SELECT COUNT(*) FROM graph_edges WHERE kind = 'calls' AND session_id = "
                                      "?1) - (SELECT COUNT(*) FROM calls WHERE session_id = ?1)",
                                      SessionID(c));
      // Any difference between a session's call edges and its calls adds to `twice`: 5 calls with
      // 6 edges add 1.
      if (row.ok()) out.twice += std::abs(row->Int64(0));
    }
  }
  std::lock_guard lock(mu_);
  out.miscounted = miscounted_;
  out.sent_again = sent_again_;
  out.attempts = attempts_;
  return out;
}

}  // namespace orvel::desktop
