/*
 * Builds the agent's single gRPC channel to the control plane. DialControlPlane picks plaintext or
 * TLS credentials, taking the TLS ones from ClientTLSConfig. It attaches a BearerFactory only when
 * the token may travel, then blocks until the channel is ready or the dial context ends.
 * IsLoopbackTarget, through TargetHost, decides whether a plaintext target stays on this machine.
 */
#include "internal/transport/client.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <vector>

#include "internal/base/text.h"
#include "internal/transport/pem.h"

namespace orvel::transport {
namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr base::Duration kDefaultDialTimeout = 10s;

// Adds the authorization entry to every call's metadata, beside whatever
// the caller put there.
class BearerInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit BearerInterceptor(std::string value) : value_(std::move(value)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // Only the hook before the initial metadata goes out adds the entry. Emplacing into the
    // metadata multimap keeps any entries the caller added, so the call carries both.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->emplace("authorization", value_);
    }
    // Proceed must run at every hook point, including those not handled here, or the call does not
    // continue.
    methods->Proceed();
  }

 private:
  const std::string value_;
};

class BearerFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // The token is used exactly as given, spaces included: " tok en " becomes "Bearer  tok en ".
  explicit BearerFactory(std::string token) : value_("Bearer " + std::move(token)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    // A new interceptor for each call, each holding its own copy of the prebuilt value.
    return new BearerInterceptor(value_);
  }

 private:
  const std::string value_;
};

// The host part of a gRPC target, without a scheme, brackets or port.
std::string_view TargetHost(std::string_view target) {
  for (std::string_view scheme : {"ipv4:", "ipv6:", "dns:"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      break;
    }
  }
  if (target.starts_with("//")) {  // "dns://authority/host:port"
    const size_t slash = target.find('/', 2);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
  }
  if (target.starts_with("[")) {
    const size_t close = target.find(']');
    // An unclosed bracket yields an empty host; "[::1]:9090" yields "::1".
    return close == std::string_view::npos ? std::string_view() : target.substr(1, close - 1);
  }
  const size_t colon = target.find(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && target.find(':', colon + 1) != std::string_view::npos) return target;
  return target.substr(0, colon);
}

}  // namespace

bool IsLoopbackTarget(std::string_view target) {
  if (target.starts_with("unix:") || target.starts_with("unix-abstract:")) return true;
  const std::string host(TargetHost(target));
  if (base::EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Result<std::optional<grpc::SslCredentialsOptions>> ClientTLSConfig(const config::TLSConfig& tls) {
  // Disabled yields an empty optional, not an error, and no file is read.
  if (!tls.enabled) return std::optional<grpc::SslCredentialsOptions>();
  // gRPC's TLS refuses anything older than TLS 1.2 on its own.
  grpc::SslCredentialsOptions options;
  // Exactly one of the two set is an error; both empty means no client certificate.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return Error::New("transport: both cert_file and key_file are required for client mTLS");
  }
  if (!tls.cert_file.empty()) {
    auto pair = LoadKeyPair(tls.cert_file, tls.key_file);
    if (!pair.ok()) return Error::Wrap(pair.error(), "transport: load client certificate");
    options.pem_cert_chain = std::move(pair->cert_chain_pem);
    options.pem_private_key = std::move(pair->private_key_pem);
  }
  if (!tls.ca_file.empty()) {
    auto pem = ReadCAFile(tls.ca_file);
    if (!pem.ok()) return pem.error();
    options.pem_root_certs = std::move(*pem);
  }
  return std::optional<grpc::SslCredentialsOptions>(std::move(options));
}

base::Result<std::shared_ptr<grpc::Channel>> DialControlPlane(const base::Context& ctx,
                                                              const config::ControlPlaneClientConfig& cfg,
                                                              const base::Logger& logger) {
  if (cfg.address.empty()) return Error::New("transport: control_plane.address is required");
  const base::Duration timeout = cfg.timeout > base::Duration::zero() ? cfg.timeout : kDefaultDialTimeout;
  const base::Context dial = base::Context::WithTimeout(ctx, timeout);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (cfg.insecure || !cfg.tls.enabled) {
    if (cfg.tls.enabled) {
      logger.Warn(
          "transport: control_plane.insecure is on, so control_plane.tls.enabled is ignored and the connection is "
          "plaintext",
          {{"addr", cfg.address}});
    }
    creds = grpc::InsecureChannelCredentials();
  } else {
    auto tls = ClientTLSConfig(cfg.tls);
    if (!tls.ok()) return tls.error();
    // ClientTLSConfig returns a value whenever tls.enabled is true, which this branch requires, so
    // the optional is set.
    creds = grpc::SslCredentials(**tls);
  }
  const bool tls = !(cfg.insecure || !cfg.tls.enabled);

  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  if (!cfg.bearer_token.empty()) {
    if (tls || IsLoopbackTarget(cfg.address)) {
      interceptors.push_back(std::make_unique<BearerFactory>(cfg.bearer_token));
    } else {
      logger.Warn(
          "transport: control_plane.bearer_token not sent: the connection is plaintext to a host that is not "
          "loopback; turn control_plane.tls on to send it",
          {{"addr", cfg.address}});
    }
  }
  // The factories move into the channel, which creates one interceptor per call from them.
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(cfg.address, creds, grpc::ChannelArguments(),
                                                                         std::move(interceptors));

  // Wait for the ready state in short slices, so that cancelling ctx ends
  // the dial at once instead of at the time-out.
  for (;;) {
    // Passing true starts a connection attempt whenever the channel is idle, so failed attempts
    // are retried on later turns.
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return channel;
    // The state is checked first, so a channel already ready wins even at the deadline. The error
    // wraps whichever of deadline or cancellation ended the context.
    if (!dial.Err().ok()) {
      return Error::Wrap(dial.Err(), "transport: dial control-plane " + cfg.address);
    }
    auto until = std::chrono::steady_clock::now() + 50ms;
    // Each wait lasts 50 ms at most, and less when the deadline is nearer. With 30 ms left, the
    // wait ends at the deadline and the next turn reports it.
    if (auto dl = dial.Deadline(); dl && *dl < until) until = *dl;
    const auto left = until - std::chrono::steady_clock::now();
    // WaitForStateChange takes a system-clock deadline, so the steady interval is converted. A
    // deadline already past makes the wait return at once.
    channel->WaitForStateChange(state, std::chrono::system_clock::now() +
                                           std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

}  // namespace orvel::transport
