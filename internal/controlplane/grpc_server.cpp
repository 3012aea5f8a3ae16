// ServeGRPC: the health service and the five tarnix.v1 services on one
// listener, plaintext or over TLS, until the context ends; then a graceful
// stop, forced after the grace period.
//
// The listener is our own (transport::BoundedListener): gRPC has no limit on
// the connections it holds, and one that never sends a byte would keep its
// descriptor until the handshake time-out. It hands each connection to gRPC
// once its first bytes have come, and hears of every call's start and end
// and of every message either way (CallNotes), so that at its limit the
// connection whose last message was longest ago makes room, and one that
// carries calls often keeps its place; gRPC then closes one that does not finish
// its HTTP/2 handshake within the handshake time-out, and one with no call
// under way: gRPC looks at each connection once every idle time-out and
// closes it at the first look that finds no call has been under way since
// the look before, so a connection that never carried a call is closed one time-out
// after it opened, one that has one to two time-outs after its last call
// ended (the client reconnects when it next calls). gRPC ends a single
// connection with its GOAWAY, which lets a call begun meanwhile go to a new
// connection, only at such a look; shutting the socket down from the
// listener at exactly one time-out after the last call would fail such a
// call instead.
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/controlplane/grpc_services.h"
#include "internal/transport/listener.h"
#include "internal/transport/server_tls.h"
#include "pkg/proto/health.h"

namespace orvel::controlplane {
namespace {

// Tells the listener of each call's start and end and of each of its
// messages either way, by the call's peer, so that at its connection limit
// it keeps the connections that carry calls often
// (transport::BoundedListener). Every call of every service passes here:
// its start once its headers are in (the call knows its peer from then
// on), a message as it is received or sent, its end when gRPC lets go of
// the call.
class CallNotes final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallNotes(transport::BoundedListener& listener) : listener_(listener) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new Note(listener_, *info);
  }

 private:
  class Note final : public grpc::experimental::Interceptor {
   public:
    Note(transport::BoundedListener& listener, grpc::experimental::ServerRpcInfo& info)
        : listener_(listener), info_(info) {}
    ~Note() override {
      if (!peer_.empty()) listener_.CallEnded(peer_, connection_);
    }
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      using Hook = grpc::experimental::InterceptionHookPoints;
      if (peer_.empty() && methods->QueryInterceptionHookPoint(Hook::POST_RECV_INITIAL_METADATA)) {
        peer_ = info_.server_context()->peer();
        connection_ = listener_.CallBegan(peer_);
      }
      if (!peer_.empty() && (methods->QueryInterceptionHookPoint(Hook::POST_RECV_MESSAGE) ||
                             methods->QueryInterceptionHookPoint(Hook::PRE_SEND_MESSAGE))) {
        listener_.Message(peer_, connection_);
      }
      methods->Proceed();
    }

   private:
    transport::BoundedListener& listener_;
    grpc::experimental::ServerRpcInfo& info_;
    std::string peer_;         // once the call has begun
    uint64_t connection_ = 0;  // the listener's number of the connection it began on
  };

  transport::BoundedListener& listener_;
};

// How long the methods still running at the grace period's end have to
// return once their contexts are cancelled: a write that waits gives up at
// once, one past its commit point commits first (an fsync on a busy disk
// may take seconds), and each is answered as its write ended. gRPC's stop
// waits for every method to return in any case; ending their calls sooner
// would only tell a client its call failed while its write commits.
constexpr base::Duration kCancelledCallsEnd = std::chrono::seconds(10);
// Once every method has returned, how long gRPC has to send their answers
// and end the connections before it ends what is left.
constexpr base::Duration kAnswersSent = std::chrono::milliseconds(250);

int Millis(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(ms < 1 ? 1 : ms);
}

}  // namespace

std::string Server::GRPCAddr() const {
  std::lock_guard lock(grpc_addr_mu_);
  return grpc_addr_;
}

base::Result<std::unique_ptr<transport::BoundedListener>> Server::ListenGRPC(std::string_view addr,
                                                                             const ServerOptions& options) {
  auto listener = transport::BoundedListener::Listen(addr, {.max_connections = options.grpc_max_connections,
                                                            .first_byte_timeout = options.grpc_handshake_timeout,
                                                            .logger = options.logger,
                                                            .name = "control-plane: gRPC"});
  if (!listener.ok()) return base::Error::Wrap(listener.error(), "control-plane: gRPC listen " + std::string(addr));
  return std::move(*listener);
}

base::Status Server::ServeGRPC(const base::Context& ctx, std::unique_ptr<transport::BoundedListener> listener) {
  const std::string& addr = cfg_.grpc_listen_addr;
  auto listen_error = [&](const base::Error& cause) {
    return base::Error::Wrap(cause, "control-plane: gRPC listen " + addr);
  };
  if (!listener) {
    auto bound = ListenGRPC(addr, options_);
    if (!bound.ok()) return bound.error();
    listener = std::move(*bound);
  }

  const auth::Authenticator authenticator(cfg_.auth, auth::AuthenticatorOptions{.clock = clock_, .logger = logger_});

  const config::TLSConfig& block = cfg_.tls_grpc.enabled ? cfg_.tls_grpc : cfg_.tls;
  auto tls = transport::ServerTLSConfig(block);
  if (!tls.ok()) return base::Error::Wrap(tls.error(), "control-plane: gRPC TLS config");
  std::shared_ptr<grpc::ServerCredentials> creds =
      *tls ? transport::GRPCServerCredentials(**tls) : grpc::InsecureServerCredentials();

  DecisionWatches watches(approval_wf_.get(), *clock_, logger_, options_.grpc_unknown_watch_wait,
                          MaxOpenWatches(options_.grpc_max_connections));
  if (!watches.error().ok()) return base::Error::Wrap(watches.error(), "control-plane: gRPC decision watches");
  // The calls' contexts, cancelled with their calls: a call whose client
  // has gone, or that the grace period below ended, writes nothing more.
  CallWatch calls;
  if (!calls.error().ok()) return base::Error::Wrap(calls.error(), "control-plane: gRPC call watch");
  InventoryRPC inventory(*this, authenticator, calls);
  PolicyRPC policy(*this, authenticator, calls, ctx);
  EventRPC events(*this, authenticator, calls);
  ApprovalRPC approvals(*this, authenticator, calls, watches);
  EndpointRPC endpoints(*this, authenticator, calls);

  proto::EnableHealthService();
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, Millis(options_.grpc_handshake_timeout));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, Millis(options_.grpc_idle_timeout));
  builder.RegisterService(&inventory);
  builder.RegisterService(&policy);
  builder.RegisterService(&events);
  builder.RegisterService(&approvals);
  builder.RegisterService(&endpoints);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> notes;
  notes.push_back(std::make_unique<CallNotes>(*listener));
  builder.experimental().SetInterceptorCreators(std::move(notes));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return listen_error(base::Error::New("the gRPC server did not start"));
  const int listen_fd = listener->listen_fd();
  if (auto st = listener->Start([&acceptor, listen_fd](int fd) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters conn;
        conn.listener_fd = listen_fd;
        conn.fd = fd;
        acceptor->HandleNewConnection(&conn);
      });
      !st.ok()) {
    server->Shutdown();
    server->Wait();
    return listen_error(st.error());
  }

  std::string bound = addr.substr(0, addr.rfind(':') + 1) + std::to_string(listener->port());
  {
    std::lock_guard lock(grpc_addr_mu_);
    grpc_addr_ = bound;
  }
  logger_.Info("control-plane: gRPC listening", {{"addr", bound}});

  ctx.Wait();
  // No new connections, nor calls; the connections with no call under way
  // are shut down at once (gRPC's stop would wait for one still in its
  // handshake until the handshake time-out), and gRPC ends the others once
  // their answers are sent;
  // the streams, which wait for as long as their clients like, end at once
  // (Unavailable "server stopping": the policy streams with `ctx`, the
  // watches here); running calls may finish until the grace period ends,
  // then their contexts are cancelled and their methods return
  // (CallWatch::Stop), and what is left a moment later is ended: the
  // connections whose clients have not taken their answers yet are shut
  // down (gRPC would wait for a client that reads nothing until its
  // deadline) and gRPC's calls cancelled. gRPC's own deadline comes after
  // all that: a method that commits as the grace period ends is answered
  // as it ended, not told it was cancelled.
  listener->Stop();
  watches.Stop();
  {
    const auto grace = options_.grpc_stop_grace;
    const auto now = std::chrono::system_clock::now();
    std::mutex mu;
    std::condition_variable cv;
    bool shut = false;  // guarded by mu
    auto shutdown = [&](std::chrono::system_clock::time_point gone) {
      server->Shutdown(gone);
      std::lock_guard lock(mu);
      shut = true;
      cv.notify_all();
    };
    std::jthread stopping;
    try {
      stopping = std::jthread(shutdown, now + grace + kCancelledCallsEnd + 2 * kAnswersSent);
    } catch (const std::system_error&) {
      shutdown(now + grace + kAnswersSent);  // no thread to spare: gRPC's deadline ends the calls
    }
    if (!calls.Stop(grace, kCancelledCallsEnd)) {
      logger_.Warn("control-plane: gRPC calls still under way once cancelled; gRPC ends them");
    }
    bool ended = false;
    {
      std::unique_lock lock(mu);
      ended = cv.wait_for(lock, kAnswersSent, [&] { return shut; });
    }
    if (!ended) {
      listener->ShutHanded();
      grpc_server_cancel_all_calls(server->c_server());
    }
  }
  server->Wait();
  // Every stream is done now: the watches' thread may stop.
  server.reset();
  {
    std::lock_guard lock(grpc_addr_mu_);
    grpc_addr_.clear();
  }
  return base::OkStatus();
}

}  // namespace orvel::controlplane
