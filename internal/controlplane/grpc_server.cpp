// ServeGRPC: the health service and the five tarnix.v1 services on one
// listener, plaintext or over TLS, until the context ends; then a graceful
// stop, forced after the grace period.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/controlplane/grpc_services.h"
#include "internal/transport/server_tls.h"
#include "pkg/proto/health.h"

namespace orvel::controlplane {
namespace {

// Host and port of "host:port" ("[v6]:port"; an empty host means every
// interface).
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return base::Error::New("address " + std::string(addr) + ": missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Binds `addr` once and lets it go: the failure gRPC's own listener would
// meet, in words (gRPC reports none).
base::Status ProbeListen(std::string_view addr) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return base::Error::New("listen tcp: " + hp.error().message());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  if (int rc = getaddrinfo(host, hp->second.c_str(), &hints, &found); rc != 0) {
    return base::Error::New(prefix + "lookup: " + LowerFirst(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return base::Error::New(prefix + "socket: " + LowerFirst(std::strerror(errno)));
  // As gRPC's own listener does, so that a port in TIME_WAIT is not taken
  // for one in use.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const int rc = bind(fd, found->ai_addr, found->ai_addrlen);
  const int err = errno;
  close(fd);
  if (rc != 0) return base::Error::New(prefix + "bind: " + LowerFirst(std::strerror(err)));
  return base::OkStatus();
}

// The address as gRPC reads it: every interface for an empty host.
std::string GRPCListenAddress(std::string_view addr) {
  if (!addr.empty() && addr.front() == ':') return "[::]" + std::string(addr);
  return std::string(addr);
}

}  // namespace

std::string Server::GRPCAddr() const {
  std::lock_guard lock(grpc_addr_mu_);
  return grpc_addr_;
}

base::Status Server::ServeGRPC(const base::Context& ctx) {
  const std::string& addr = cfg_.grpc_listen_addr;
  auto listen_error = [&](const base::Error& cause) {
    return base::Error::Wrap(cause, "control-plane: gRPC listen " + addr);
  };
  if (auto st = ProbeListen(addr); !st.ok()) return listen_error(st.error());

  const auth::Authenticator authenticator(cfg_.auth, auth::AuthenticatorOptions{.clock = clock_, .logger = logger_});

  const config::TLSConfig& block = cfg_.tls_grpc.enabled ? cfg_.tls_grpc : cfg_.tls;
  auto tls = transport::ServerTLSConfig(block);
  if (!tls.ok()) return base::Error::Wrap(tls.error(), "control-plane: gRPC TLS config");
  std::shared_ptr<grpc::ServerCredentials> creds =
      *tls ? transport::GRPCServerCredentials(**tls) : grpc::InsecureServerCredentials();

  DecisionWatches watches(approval_wf_.get(), *clock_, logger_, options_.grpc_unknown_watch_wait);
  if (!watches.error().ok()) return base::Error::Wrap(watches.error(), "control-plane: gRPC decision watches");
  InventoryRPC inventory(*this, authenticator);
  PolicyRPC policy(*this, authenticator);
  EventRPC events(*this, authenticator);
  ApprovalRPC approvals(*this, authenticator, watches);
  EndpointRPC endpoints(*this, authenticator);

  proto::EnableHealthService();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(GRPCListenAddress(addr), creds, &port);
  // A second server on the same port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&inventory);
  builder.RegisterService(&policy);
  builder.RegisterService(&events);
  builder.RegisterService(&approvals);
  builder.RegisterService(&endpoints);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return listen_error(base::Error::New("the gRPC server did not start"));

  std::string bound = addr.substr(0, addr.rfind(':') + 1) + std::to_string(port);
  {
    std::lock_guard lock(grpc_addr_mu_);
    grpc_addr_ = bound;
  }
  logger_.Info("control-plane: gRPC listening", {{"addr", bound}});

  ctx.Wait();
  // No new calls; running calls and streams may finish until the grace
  // period ends, then they are cancelled (a waiting watch then ends).
  server->Shutdown(std::chrono::system_clock::now() + options_.grpc_stop_grace);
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
