/*
 * Builds a Redis client over a shared connection pool. NewClient turns the configuration into pool
 * options, either Sentinel or a single URL, fills in time-outs and sizes, pings once, and wraps
 * the pool. Key/value commands each go through Pool::Do. Subscribe dials a separate connection,
 * confirms SUBSCRIBE on it, then hands it to a reader thread that queues messages and reconnects
 * with backoff. The client keeps a weak_ptr to each Reader, so Close can stop and join the readers
 * of live subscriptions after closing the pool.
 */
#include "internal/storage/redis/client.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "internal/storage/redis/url.h"

namespace orvel::redis {
namespace {

using base::Context;
using base::Duration;
using base::Error;
using base::Result;
using base::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kDefaultDialTimeout = seconds(5);
constexpr Duration kDefaultReadTimeout = seconds(3);
constexpr size_t kSubscriptionBuffer = 100;

// Zero takes the default; a negative value means no time-out.
Duration TimeoutOr(Duration configured, Duration fallback) {
  // For example, 0 gives the fallback, 2 s stays 2 s, and -1 s becomes zero, which stands for no
  // time-out.
  if (configured == Duration::zero()) return fallback;
  return configured < Duration::zero() ? Duration::zero() : configured;
}

Status ToStatus(const Result<Reply>& r) { return r.ok() ? Status() : Status(r.error()); }

}  // namespace

Result<std::unique_ptr<Client>> NewClient(const Context& ctx, const ClientConfig& config) {
  PoolOptions options;
  // In Sentinel mode the URL is not read; `password` is for the data nodes and `sentinel_password`
  // for the monitors.
  if (config.sentinel_enabled) {
    if (config.master_name.empty()) return Error::New("redis: sentinel mode requires a non-empty MasterName");
    if (config.sentinel_addrs.empty()) {
      return Error::New("redis: sentinel mode requires at least one SentinelAddrs entry");
    }
    options.master_name = config.master_name;
    options.sentinel_addrs = config.sentinel_addrs;
    options.sentinel_password = config.sentinel_password;
    options.dial.password = config.password;
  } else {
    if (config.url.empty()) return Error::New("redis: URL is required when sentinel mode is disabled");
    auto url = ParseURL(config.url);
    if (!url.ok()) return Error::Wrap(url.error(), "redis: parse URL");
    options.addr = Endpoint{url->host, url->port};
    options.dial.username = url->username;
    options.dial.password = url->password;
    options.dial.db = url->db;
    // A TLS context is made only for a rediss URL.
    if (url->tls) {
      auto tls = TlsContext::New();
      if (!tls.ok()) return Error::Wrap(tls.error(), "redis");
      options.dial.tls = *tls;
    }
    // The configured settings replace whatever the URL's query carried.
  }
  options.dial.dial_timeout = TimeoutOr(config.dial_timeout, kDefaultDialTimeout);
  options.dial.read_timeout = TimeoutOr(config.read_timeout, kDefaultReadTimeout);
  // Taken from the read time-out already resolved, so the write time-out follows it, including the
  // case of no time-out.
  options.dial.write_timeout = TimeoutOr(config.write_timeout, options.dial.read_timeout);
  // hardware_concurrency may report 0; the max keeps the default pool at 10 or more, e.g. 8
  // processors give 80.
  int64_t cpus = std::max<int64_t>(1, std::thread::hardware_concurrency());
  options.pool_size = config.pool_size > 0 ? config.pool_size : 10 * cpus;
  options.min_idle_conns = std::max<int64_t>(0, config.min_idle_conns);
  // One second above the read time-out, e.g. 3 s gives 4 s; the check keeps the addition from
  // overflowing Duration::max().
  options.pool_timeout = options.dial.read_timeout < Duration::max() - seconds(1)
                             ? options.dial.read_timeout + seconds(1)
                             : Duration::max();

  auto pool = std::make_shared<Pool>(std::move(options));
  if (auto r = pool->Do(ctx, {"PING"}); !r.ok()) {
    // The pool is closed before the error returns, so a client that cannot ping leaves no
    // connections open.
    pool->Close();
    return Error::Wrap(r.error(), "redis: ping failed");
  }
  pool->FillIdle(ctx);
  return std::unique_ptr<Client>(new Client(std::move(pool)));
}

Client::~Client() { static_cast<void>(Close()); }

Status Client::Close() {
  // The pool is closed first, so a Subscribe that takes readers_mu_ after the swap sees closed()
  // and registers nothing.
  pool_->Close();
  std::vector<std::weak_ptr<Subscription::Reader>> readers;
  {
    std::lock_guard lock(readers_mu_);
    readers.swap(readers_);
  }
  for (const auto& weak : readers) {
    // Readers are stopped outside the lock, because joining waits for each thread to leave its
    // loop.
    if (auto reader = weak.lock()) reader->Stop();
  }
  return {};
}

Status Client::Ping(const Context& ctx) { return ToStatus(pool_->Do(ctx, {"PING"})); }

Status Client::SetJSON(const Context& ctx, std::string_view key, std::string_view value, Duration expiry) {
  if (expiry <= Duration::zero()) return ToStatus(pool_->Do(ctx, {"SET", key, value}));
  // Whole seconds use EX and anything else uses PX; e.g. 1500 ms sends PX 1500, and 400 µs rounds
  // down to 0 ms and is raised to 1.
  if (expiry % seconds(1) == Duration::zero()) {
    std::string secs = std::to_string(std::chrono::duration_cast<seconds>(expiry).count());
    return ToStatus(pool_->Do(ctx, {"SET", key, value, "EX", secs}));
  }
  int64_t ms = std::max<int64_t>(1, std::chrono::duration_cast<milliseconds>(expiry).count());
  return ToStatus(pool_->Do(ctx, {"SET", key, value, "PX", std::to_string(ms)}));
}

Result<std::optional<std::string>> Client::GetJSON(const Context& ctx, std::string_view key) {
  auto r = pool_->Do(ctx, {"GET", key});
  if (!r.ok()) return Error::Wrap(r.error(), "redis: get " + base::Quote(key));
  // A nil reply means a missing key, which is kept apart from a key that holds an empty string.
  if (r->is_nil()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

Status Client::Del(const Context& ctx, std::span<const std::string_view> keys) {
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 1);
  args.push_back("DEL");
  args.insert(args.end(), keys.begin(), keys.end());
  return ToStatus(pool_->Do(ctx, args));
}

Result<bool> Client::Exists(const Context& ctx, std::string_view key) {
  auto r = pool_->Do(ctx, {"EXISTS", key});
  if (!r.ok()) return r.error();
  // EXISTS answers with the number of keys found.
  return r->integer > 0;
}

Result<Duration> Client::TTL(const Context& ctx, std::string_view key) {
  auto r = pool_->Do(ctx, {"TTL", key});
  if (!r.ok()) return r.error();
  // Another client may have set an expiry beyond what a duration holds.
  constexpr int64_t kMaxSeconds = Duration::max().count() / 1000000000;
  if (r->integer > kMaxSeconds) return Duration::max();
  return Duration(seconds(r->integer));
}

Status Client::Publish(const Context& ctx, std::string_view channel, std::string_view message) {
  return ToStatus(pool_->Do(ctx, {"PUBLISH", channel, message}));
}

Result<std::unique_ptr<Subscription>> Client::Subscribe(const Context& ctx, std::string_view channel) {
  std::string name(channel);
  // The connection is made and confirmed before any Subscription or thread exists, so a failure
  // leaves nothing to clean up.
  auto conn = Subscription::Connect(*pool_, ctx, name);
  if (!conn.ok()) return conn.error();
  std::unique_ptr<Subscription> sub(new Subscription(pool_, std::move(name)));
  {
    std::lock_guard lock(readers_mu_);
    if (pool_->closed()) return Error::New("redis: client is closed");
    // Drops the entries of subscriptions that are already gone.
    std::erase_if(readers_, [](const auto& weak) { return weak.expired(); });
    try {
      // The thread holds a raw pointer; ~Subscription calls Close, which joins the thread before
      // the members are destroyed. A failure to start throws system_error, which becomes an error
      // here.
      sub->reader_->thread = std::thread([s = sub.get(), c = std::move(*conn)]() mutable { s->Run(std::move(c)); });
    } catch (const std::system_error& e) {
      return Error::New(std::string("redis: subscribe: start reader: ") + e.what());
    }
    readers_.push_back(sub->reader_);
  }
  return sub;
}

// reader_ is built from stop_ (declared before it), so cancelling it from Client::Close ends Run's
// loop.
Subscription::Subscription(std::shared_ptr<Pool> pool, std::string channel)
    : pool_(std::move(pool)),
      channel_(std::move(channel)),
      stop_(Context::WithCancel(Context())),
      messages_(kSubscriptionBuffer),
      reader_(std::make_shared<Reader>(stop_)) {}

Subscription::~Subscription() { Close(); }

void Subscription::Reader::Stop() {
  // Cancelling first makes Run's blocking Receive or WaitFor return. The mutex keeps Client::Close
  // and Subscription::Close from joining the same thread at once.
  stop.Cancel();
  std::lock_guard lock(mu);
  if (thread.joinable()) thread.join();
}

void Subscription::Close() {
  reader_->Stop();
  // Closed after the reader has stopped, so Receive gives empty once the messages left are
  // drained.
  messages_.Close();
}

std::optional<Message> Subscription::Receive(const Context& ctx) { return messages_.Pop(ctx); }

Result<std::unique_ptr<Conn>> Subscription::Connect(Pool& pool, const Context& ctx, const std::string& channel) {
  auto conn = pool.DialNode(ctx);
  if (!conn.ok()) return conn.error();
  auto reply = (*conn)->Do(ctx, {"SUBSCRIBE", channel});
  if (!reply.ok()) return reply.error();
  if (reply->is_error()) return Error::New(reply->str);
  // The first confirmation must be the array whose first element is "subscribe"; anything else is
  // refused.
  if (reply->type != Reply::Type::kArray || reply->elements.empty() || reply->elements[0].str != "subscribe") {
    return Error::New("redis: unexpected reply to SUBSCRIBE");
  }
  return conn;
}

void Subscription::Run(std::unique_ptr<Conn> conn) {
  // Doubles after each failed reconnect up to 2 s (50, 100, …, 1600, 2000 ms) and resets on
  // success.
  Duration backoff = milliseconds(50);
  while (!stop_.Done()) {
    if (conn == nullptr) {
      // stop_ is the dial's context, so Close can cut a reconnect short.
      auto fresh = Connect(*pool_, stop_, channel_);
      if (fresh.ok()) {
        conn = std::move(*fresh);
        backoff = milliseconds(50);
        continue;
      }
      // A closed pool ends the loop instead of retrying forever.
      if (pool_->closed()) break;
      stop_.WaitFor(backoff);
      backoff = std::min<Duration>(backoff * 2, seconds(2));
      continue;
    }
    // No read time-out: it waits until a push arrives, stop_ is cancelled or the connection fails;
    // any failure drops the connection so the next pass reconnects.
    auto reply = conn->Receive(stop_, /*with_timeout=*/false);
    if (!reply.ok()) {
      conn.reset();
      continue;
    }
    // ["message", channel, payload]; confirmations and pongs are skipped.
    if (reply->type == Reply::Type::kArray && reply->elements.size() == 3 && reply->elements[0].str == "message") {
      Message m{std::move(reply->elements[1].str), std::move(reply->elements[2].str)};
      // Push fails once the subscription is stopped, which ends the reader.
      if (!messages_.Push(stop_, std::move(m)).ok()) break;
    }
  }
  // A closed client ends the subscription: readers see the end.
  messages_.Close();
}

}  // namespace orvel::redis
