/*
 * Implements a single Redis connection over a non-blocking socket, optionally wrapped in OpenSSL
 * TLS; hiredis is used only to format commands and parse replies. Dial resolves the host and tries
 * each address until a TCP connect and any TLS handshake succeed, then runs AUTH and SELECT
 * through Handshake. Send writes one formatted command, and Receive feeds socket bytes into the
 * reader until a whole reply parses. Both wait in poll on the socket plus an eventfd written on
 * context cancellation, so a cancel interrupts any blocking step. Fail records the first failure
 * kind, and Send and Receive refuse work once broken() is true.
 */
#include "internal/storage/redis/conn.h"
#include "internal/base/file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace orvel::redis {
namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

// Takes the earlier of the step's own timeout and the context deadline; a timeout of zero or less
// adds no limit. For example, a 3s timeout with a context ending in 1s gives 1s from now, and
// neither limit gives time_point::max, meaning wait forever.
Clock::time_point DeadlineOf(const Context& ctx, base::Duration timeout) {
  Clock::time_point until = timeout > base::Duration::zero() ? base::DeadlineAfter(timeout) : Clock::time_point::max();
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  return until;
}

using base::ErrnoText;

// DialFailed is attached as the cause, so callers can test Is(DialFailed()) whatever the text
// says.
Error DialError(std::string text) { return Error::WithCause(std::move(text), DialFailed()); }

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so stale errors cannot
// leak into a later message.
std::string OpenSslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A BIO over a non-blocking socket that never raises SIGPIPE.
int BioWrite(BIO* bio, const char* data, int len) {
  // The socket fd is stored in the BIO's data pointer by Dial. A would-block or interrupted send
  // sets the retry flag, so OpenSSL reports WANT_WRITE instead of a hard failure.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  // Same as BioWrite for reads; a 0 return from recv reaches OpenSSL as end of stream.
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Only flush is reported as handled, since the socket buffers nothing itself; every other control
// returns 0 (unsupported).
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketBioMethod() {
  // Built once, thread-safely, on first use and never freed. BIO_TYPE_SOURCE_SINK marks it as the
  // end of a BIO chain.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvel redis socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// Decides whether the certificate is checked against an IP address or against a DNS name.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Deep-copies a hiredis reply tree, recursing into arrays. Copying by length keeps binary strings
// with NULs whole, and any type not listed, such as nil, becomes kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default: out.type = Reply::Type::kNil;
  }
  return out;
}

}  // namespace

const Error& DialFailed() {
  // One static error instance, so Is(DialFailed()) matches every error built by DialError.
  static const Error err = Error::New("dial failed");
  return err;
}

std::string Endpoint::Addr() const {
  // IPv6 literals contain ':' and get brackets, e.g. host ::1 and port 6379 give [::1]:6379.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Result<Endpoint> ParseAddr(std::string_view addr) {
  // Splitting at the last colon keeps bracketed IPv6 working: "[::1]:6379" gives host ::1, and
  // ":6379" gives localhost. The port must be all digits in 1..65535. "h" and "h:" fail with
  // missing port, while "h:0" and "h:6379x" fail with invalid port.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) {
    return Error::New("address " + base::Quote(addr) + ": missing port");
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) {
    return Error::New("address " + base::Quote(addr) + ": invalid port");
  }
  return Endpoint{host.empty() ? "localhost" : std::string(host), n};
}

Result<std::shared_ptr<TlsContext>> TlsContext::New() {
  // Requires TLS 1.2 or newer and a verified peer certificate; SSL_CTX_set_default_verify_paths
  // loads the system CA store, which honours SSL_CERT_FILE. Partial-write mode lets SSL_write
  // return after sending part of a large buffer. The moving-buffer mode allows a retry after
  // WANT_WRITE to pass a different pointer.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error::New("tls: " + OpenSslText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    std::string why = OpenSslText();
    SSL_CTX_free(ctx);
    return Error::New("tls: load the system CA certificates: " + why);
  }
  return std::shared_ptr<TlsContext>(new TlsContext(ctx));
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

// The socket, its TLS session when there is one, and the waits on both.
struct Conn::Io {
  // Wakes a poll when a context is cancelled. Shared with the cancel callback,
  // which may still be running when the connection goes away.
  class Waker {
   public:
    // The eventfd is non-blocking, so Drain on an empty counter returns at once instead of
    // blocking the caller.
    Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Waker() {
      if (fd_ >= 0) ::close(fd_);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    int fd() const { return fd_; }
    // Adds 1 to the counter; a failed write is ignored because any nonzero counter already makes
    // poll report it readable.
    void Wake() const {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
    // Takes back every wake-up, so that one meant for an earlier wait does
    // not wake the next ones.
    void Drain() const {
      // One read of an eventfd returns and zeroes the whole counter, taking back every pending
      // wake-up at once.
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    }

   private:
    int fd_;
  };

  // Registers the waker with the context for the life of one blocking step.
  class CancelWatch {
   public:
    CancelWatch(const Context& ctx, const std::shared_ptr<Waker>& waker) : ctx_(ctx) {
      // The callback captures the shared_ptr by value, so the Waker stays alive if cancellation
      // fires while the Io is being destroyed. The destructor unregisters the callback when the
      // step ends.
      handle_ = ctx.OnCancel([waker] { waker->Wake(); });
    }
    ~CancelWatch() { ctx_.RemoveCallback(handle_); }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

   private:
    // Held by reference: the context must outlive the watch, which lives only for one Wait call.
    const Context& ctx_;
    uint64_t handle_;
  };

  int fd = -1;
  SSL* ssl = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::string addr;  // the connected address, for messages

  ~Io() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Waits for `events` on the socket. kNone when ready.
  Failure Wait(const Context& ctx, short events, Clock::time_point until) {
    CancelWatch watch(ctx, waker);
    while (true) {
      if (ctx.Done()) return Failure::kCanceled;
      auto now = Clock::now();
      if (now >= until) return Failure::kTimeout;
      // Rounds the remaining time up by 1 ms so poll does not return a hair early and spin with a
      // zero timeout; for example, 2.4 ms left becomes 3 ms. The value is capped at 2^30 ms to fit
      // an int, and a max deadline polls with -1, meaning no limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      int timeout_ms = until == Clock::time_point::max() ? -1 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
      pollfd fds[2] = {{fd, events, 0}, {waker->fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      // EINTR simply loops again with a freshly computed timeout.
      if (n < 0 && errno != EINTR) return Failure::kNetwork;
      // A cancellation that lands while the socket turns ready leaves the
      // waker set after a step that succeeds; unless it is taken back here,
      // every later wait on this connection would spin until its socket is
      // ready. The context is checked again at the top of the loop.
      if (n > 0 && fds[1].revents != 0) waker->Drain();
      // Any event on the socket counts as ready, POLLERR and POLLHUP included; the caller's next
      // I/O call then reports the actual error.
      if (n > 0 && fds[0].revents != 0) return Failure::kNone;
    }
  }
};

// Each connection owns its own hiredis reader, which keeps the bytes of a partial reply between
// Receive calls.
Conn::Conn(Endpoint endpoint, const DialOptions& options, std::unique_ptr<Io> io)
    : endpoint_(std::move(endpoint)),
      read_timeout_(options.read_timeout),
      write_timeout_(options.write_timeout),
      io_(std::move(io)),
      reader_(redisReaderCreate()) {}

Conn::~Conn() {
  if (reader_ != nullptr) redisReaderFree(static_cast<redisReader*>(reader_));
}

Error Conn::Fail(Failure failure, Error err) {
  // Only the first failure kind is kept, so a later secondary error cannot hide the cause. The
  // error itself is returned unchanged.
  if (failure_ == Failure::kNone) failure_ = failure;
  return err;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const Endpoint& endpoint, const DialOptions& options) {
  // One deadline bounds the connects to all candidate addresses and the TLS handshake. AUTH and
  // SELECT then use the write and read timeouts, and getaddrinfo is not bounded by it.
  auto until = DeadlineOf(ctx, options.dial_timeout);
  std::string port = std::to_string(endpoint.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return DialError("dial tcp: lookup " + endpoint.host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, freeaddrinfo);

  // Holds the error of the most recent failed address; only that one is reported if every address
  // fails.
  Error last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char host[NI_MAXHOST] = "?";
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    std::string addr = Endpoint{host, endpoint.port}.Addr();
    auto io = std::make_unique<Io>();
    io->addr = addr;
    // Created non-blocking so the connect can be bounded by poll.
    io->fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (io->fd < 0) {
      last = DialError("dial tcp " + addr + ": socket: " + ErrnoText(errno));
      continue;
    }
    int err = 0;
    if (::connect(io->fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = errno;
      } else {
        // The connect is in progress: wait for writability, then SO_ERROR tells whether it
        // succeeded.
        Failure f = io->Wait(ctx, POLLOUT, until);
        if (f == Failure::kCanceled) return ctx.Err();
        if (f == Failure::kTimeout) {
          // A timeout caused by the context is reported as the context's own error; expiry of the
          // dial timeout alone moves on to the next address.
          if (ctx.Done()) return ctx.Err();
          last = DialError("dial tcp " + addr + ": i/o timeout");
          continue;
        }
        socklen_t len = sizeof err;
        ::getsockopt(io->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      last = DialError("dial tcp " + addr + ": connect: " + ErrnoText(err));
      continue;
    }
    int one = 1;
    ::setsockopt(io->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(io->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

    if (options.tls) {
      io->ssl = SSL_new(static_cast<SSL_CTX*>(options.tls->native()));
      // A BIO is created only if SSL_new succeeded, and the one BIO serves both reading and
      // writing.
      BIO* bio = io->ssl != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
      if (bio == nullptr) return Error::New("tls: " + OpenSslText());
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(io->fd)));
      BIO_set_init(bio, 1);
      SSL_set_bio(io->ssl, bio, bio);
      if (IsIpAddress(endpoint.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(io->ssl), endpoint.host.c_str());
      } else {
        SSL_set_tlsext_host_name(io->ssl, endpoint.host.c_str());
        SSL_set1_host(io->ssl, endpoint.host.c_str());
      }
      while (true) {
        int rc = SSL_connect(io->ssl);
        if (rc == 1) break;
        int why = SSL_get_error(io->ssl, rc);
        // The handshake is retried after waiting in whichever direction OpenSSL asked for.
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
          Failure f = io->Wait(ctx, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until);
          if (f == Failure::kCanceled || (f == Failure::kTimeout && ctx.Done())) return ctx.Err();
          if (f != Failure::kNone) return Error::New("tls: handshake with " + addr + ": i/o timeout");
          continue;
        }
        std::string text = OpenSslText();
        long verify = SSL_get_verify_result(io->ssl);
        // When certificate verification failed, its reason (such as a self-signed certificate)
        // replaces the more generic queued OpenSSL text.
        if (verify != X509_V_OK) text = X509_verify_cert_error_string(verify);
        return Error::New("tls: handshake with " + addr + ": " + text);
      }
    }

    // The Conn takes ownership of the socket and SSL session; if Handshake fails, the unique_ptr
    // closes both.
    std::unique_ptr<Conn> conn(new Conn(endpoint, options, std::move(io)));
    if (auto st = conn->Handshake(ctx, options); !st.ok()) return st.error();
    return conn;
  }
  // last is still ok only when getaddrinfo returned no addresses at all.
  return last.ok() ? DialError("dial tcp " + endpoint.Addr() + ": no address") : last;
}

Status Conn::Handshake(const Context& ctx, const DialOptions& options) {
  // The two-argument AUTH is used when a username is given. An error reply becomes the error text
  // as the server wrote it, so the arguments sent never appear in the message.
  if (!options.password.empty()) {
    auto r = options.username.empty() ? Do(ctx, {"AUTH", options.password})
                                      : Do(ctx, {"AUTH", options.username, options.password});
    if (!r.ok()) return r.error();
    if (r->is_error()) return Error::New(r->str);
  }
  // Database 0 is the server's default, so SELECT is sent only for other numbers.
  if (options.db != 0) {
    std::string db = std::to_string(options.db);
    auto r = Do(ctx, {"SELECT", db});
    if (!r.ok()) return r.error();
    if (r->is_error()) return Error::New(r->str);
  }
  return {};
}

Status Conn::Send(const Context& ctx, std::span<const std::string_view> args) {
  if (broken()) return Error::New("redis: connection is broken");
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  // hiredis builds the command from explicit lengths, so arguments may contain NUL bytes.
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (len < 0) return Error::New("redis: cannot format the command");
  std::unique_ptr<char, void (*)(char*)> owned(cmd, redisFreeCommand);

  // The write timeout bounds the whole command, not each chunk.
  auto until = DeadlineOf(ctx, write_timeout_);
  const char* p = cmd;
  size_t left = static_cast<size_t>(len);
  while (left > 0) {
    ssize_t n;
    int err = 0;
    short want = POLLOUT;
    if (io_->ssl != nullptr) {
      // SSL_write takes an int length, so each chunk is capped at 2^30 bytes.
      n = SSL_write(io_->ssl, p, static_cast<int>(std::min<size_t>(left, 1 << 30)));
      if (n <= 0) {
        int why = SSL_get_error(io_->ssl, static_cast<int>(n));
        if (why == SSL_ERROR_WANT_READ) {
          // OpenSSL may need to read from the socket before it can write, so the wait switches to
          // readability.
          want = POLLIN;
        } else if (why != SSL_ERROR_WANT_WRITE) {
          // A syscall error with a nonzero errno keeps that errno; every other hard TLS failure is
          // reported as EPIPE.
          err = why == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPIPE;
        }
        n = -1;
      }
    } else {
      n = ::send(io_->fd, p, left, MSG_NOSIGNAL);
      if (n < 0) err = errno;
      // Would-block and interrupted sends clear err, so the loop waits on poll and retries.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) err = 0;
    }
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (err != 0) return Fail(Failure::kNetwork, Error::New("write tcp " + io_->addr + ": " + ErrnoText(err)));
    Failure f = io_->Wait(ctx, want, until);
    if (f == Failure::kCanceled || (f == Failure::kTimeout && ctx.Done())) return Fail(Failure::kCanceled, ctx.Err());
    if (f == Failure::kTimeout) return Fail(f, Error::New("write tcp " + io_->addr + ": i/o timeout"));
    if (f != Failure::kNone) return Fail(f, Error::New("write tcp " + io_->addr + ": " + ErrnoText(errno)));
  }
  return {};
}

Result<Reply> Conn::Receive(const Context& ctx, bool with_timeout) {
  if (broken()) return Error::New("redis: connection is broken");
  auto* reader = static_cast<redisReader*>(reader_);
  // With with_timeout false the per-connection read timeout is skipped, so a caller can block on a
  // reply until its context ends.
  auto until = DeadlineOf(ctx, with_timeout ? read_timeout_ : base::Duration::zero());
  char buf[16 * 1024];
  while (true) {
    void* raw = nullptr;
    // A reply already buffered from an earlier read is returned before touching the socket, so
    // several replies that arrived in one read come out one per call.
    if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
      return Fail(Failure::kNetwork, Error::New(std::string("redis: protocol error: ") + reader->errstr));
    }
    if (raw != nullptr) {
      Reply reply = Convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      return reply;
    }
    ssize_t n;
    int err = 0;
    short want = POLLIN;
    if (io_->ssl != nullptr) {
      n = SSL_read(io_->ssl, buf, sizeof buf);
      if (n <= 0) {
        int why = SSL_get_error(io_->ssl, static_cast<int>(n));
        if (why == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        // A clean TLS close, or a syscall error with errno 0 (the peer closed the socket), is
        // treated as EOF.
        if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && errno == 0)) {
          n = 0;
        } else {
          if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE)
            err = why == SSL_ERROR_SYSCALL ? errno : EPROTO;
          n = -1;
        }
      }
    } else {
      n = ::recv(io_->fd, buf, sizeof buf, 0);
      if (n < 0) err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) err = 0;
    }
    if (n > 0) {
      redisReaderFeed(reader, buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Fail(Failure::kNetwork, Error::New("read tcp " + io_->addr + ": EOF"));
    if (err != 0) return Fail(Failure::kNetwork, Error::New("read tcp " + io_->addr + ": " + ErrnoText(err)));
    Failure f = io_->Wait(ctx, want, until);
    if (f == Failure::kCanceled || (f == Failure::kTimeout && ctx.Done())) return Fail(Failure::kCanceled, ctx.Err());
    if (f == Failure::kTimeout) return Fail(f, Error::New("read tcp " + io_->addr + ": i/o timeout"));
    if (f != Failure::kNone) return Fail(f, Error::New("read tcp " + io_->addr + ": " + ErrnoText(errno)));
  }
}

Result<Reply> Conn::Do(const Context& ctx, std::span<const std::string_view> args) {
  if (auto st = Send(ctx, args); !st.ok()) return st.error();
  // One request and one reply. Replies are matched to commands only by order, so Send and Receive
  // must stay paired on the connection.
  return Receive(ctx);
}

}  // namespace orvel::redis
