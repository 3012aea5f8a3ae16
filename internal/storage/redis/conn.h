// One connection to one Redis node: TCP or TLS, RESP framing, deadlines.
//
// Every blocking step honours the context (deadline and cancellation) and the
// connection's own time-out for that step, whichever ends first. A failed
// read or write leaves the connection broken; its owner drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace orvel::redis {

// A reply as the server sent it. A server error reply (kError) is a value
// here; the callers above turn it into an error.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  std::string str;  // kStatus, kError, kString
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::kNil; }
  bool is_error() const { return type == Type::kError; }
};

struct Endpoint {
  std::string host;
  int port = 0;
  // "host:port", with brackets around an IPv6 host.
  std::string Addr() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The cause of a failure to reach a node (no connection was made); trying
// again may help.
const base::Error& DialFailed();

// "host:port" (or "[v6]:port") to an endpoint.
base::Result<Endpoint> ParseAddr(std::string_view addr);

// Client TLS settings shared by the connections of one client: the system's
// CA store, the server's name or address checked against its certificate,
// TLS 1.2 or later.
class TlsContext {
 public:
  static base::Result<std::shared_ptr<TlsContext>> New();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  void* native() const { return ctx_; }  // SSL_CTX*

 private:
  explicit TlsContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

struct DialOptions {
  base::Duration dial_timeout{0};
  base::Duration read_timeout{0};
  base::Duration write_timeout{0};
  std::shared_ptr<TlsContext> tls;  // null: plain TCP
  // Sent as AUTH (and SELECT) right after connecting.
  std::string username;
  std::string password;
  int64_t db = 0;
};

class Conn {
 public:
  enum class Failure { kNone, kNetwork, kTimeout, kCanceled };

  // Connects (trying each address of the host in turn), then authenticates
  // and selects the database when asked to.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Endpoint& endpoint,
                                                  const DialOptions& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command and reads its reply.
  base::Result<Reply> Do(const base::Context& ctx, std::span<const std::string_view> args);
  base::Result<Reply> Do(const base::Context& ctx, std::initializer_list<std::string_view> args) {
    return Do(ctx, std::span<const std::string_view>(args.begin(), args.size()));
  }
  base::Status Send(const base::Context& ctx, std::span<const std::string_view> args);
  // Reads one reply; without the read time-out it waits for as long as the
  // context allows (subscriptions).
  base::Result<Reply> Receive(const base::Context& ctx, bool with_timeout = true);

  const Endpoint& endpoint() const { return endpoint_; }
  bool broken() const { return failure_ != Failure::kNone; }
  Failure failure() const { return failure_; }

 private:
  struct Io;
  Conn(Endpoint endpoint, const DialOptions& options, std::unique_ptr<Io> io);
  base::Status Handshake(const base::Context& ctx, const DialOptions& options);
  base::Error Fail(Failure failure, base::Error err);

  Endpoint endpoint_;
  base::Duration read_timeout_;
  base::Duration write_timeout_;
  std::unique_ptr<Io> io_;
  void* reader_ = nullptr;  // redisReader*
  Failure failure_ = Failure::kNone;
};

}  // namespace orvel::redis
