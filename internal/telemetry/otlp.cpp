/*
 * Exports finished spans to an OTLP collector over gRPC and builds the exporter's settings.
 * BuildOTLPTLSConfig joins the system trust store with the certificates of an optional CA bundle.
 * ApplyExporterEnv reads the standard OTEL_EXPORTER_OTLP variables into OTLPOptions and returns
 * the names of those it rejected. Export groups spans by instrumentation scope into one request
 * and sends it with the configured headers, compression and time-out. It retries transient gRPC
 * failures with doubling waits until the call succeeds, a lasting error occurs, elapsed time runs
 * out or the context ends.
 */
#include "internal/telemetry/otlp.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "pkg/proto/call.h"

namespace orvel::telemetry {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;
namespace otrace = opentelemetry::proto::trace::v1;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// The PEM certificates of `pem`, each written anew (anything else in the
// text is left out); empty when there is none.
std::string CertificatesOf(const std::string& pem) {
  // The input BIO reads pem's bytes in place, so pem must outlive it; both BIOs are freed by their
  // deleters on every return.
  std::unique_ptr<BIO, BioDeleter> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
  if (!in || !out) return {};
  // Each certificate read is written back in its own PEM form, so any text around the blocks is
  // dropped; reading ends at the first failure.
  while (std::unique_ptr<X509, X509Deleter> cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    PEM_write_bio_X509(out.get(), cert.get());
  }
  ERR_clear_error();  // the end of the text reads as an error
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  // An empty buffer gives an empty string, which the caller treats as a bundle with no
  // certificates.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The system trust store as PEM text; empty when it cannot be read.
std::string SystemRoots() {
  // OpenSSL names an environment variable that, when set, replaces its default certificate file
  // path.
  const char* env_name = X509_get_default_cert_file_env();
  const char* from_env = env_name != nullptr ? std::getenv(env_name) : nullptr;
  auto pem = base::ReadFile(from_env != nullptr ? from_env : X509_get_default_cert_file());
  // A missing or unreadable file yields empty roots rather than an error.
  return pem.ok() ? std::move(*pem) : std::string();
}

// Strings, booleans and 64-bit integers go to their own AnyValue fields; any other alternative of
// the variant is sent as a double.
void SetValue(common::AnyValue* out, const Attribute::Value& v) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else {
          out->set_double_value(x);
        }
      },
      v);
}

template <typename Repeated>
void AddAttributes(Repeated* out, const Attributes& attrs) {
  for (const Attribute& a : attrs) {
    common::KeyValue* kv = out->Add();
    kv->set_key(a.key);
    SetValue(kv->mutable_value(), a.value);
  }
}

template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& id) {
  // The identifier is sent as raw bytes, not as hexadecimal text.
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

// Nanoseconds since the Unix epoch; 0 for a time before it (the zero time
// of a span that was never timed).
uint64_t UnixNano(const base::Time& t) {
  return t < base::Time::FromUnix(0) ? 0 : static_cast<uint64_t>(t.UnixNanos());
}

void FillSpan(otrace::Span* out, const SpanData& s) {
  out->set_trace_id(Bytes(s.context.trace_id));
  out->set_span_id(Bytes(s.context.span_id));
  // A parent id made only of zero bytes is left unset, so such a span is sent as a root.
  if (std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](uint8_t b) { return b != 0; })) {
    out->set_parent_span_id(Bytes(s.parent_span_id));
  }
  // Bit 0 of the flags carries the sampled decision.
  out->set_flags(s.context.sampled ? 1 : 0);
  out->set_name(s.name);
  // Kind and status are cast by number, so these enums must keep the same values as the protobuf
  // ones.
  out->set_kind(static_cast<otrace::Span::SpanKind>(s.kind));
  out->set_start_time_unix_nano(UnixNano(s.start));
  out->set_end_time_unix_nano(UnixNano(s.end));
  AddAttributes(out->mutable_attributes(), s.attributes);
  // An unset status sends no status field.
  if (s.status != StatusCode::kUnset) {
    out->mutable_status()->set_code(static_cast<otrace::Status::StatusCode>(s.status));
    out->mutable_status()->set_message(s.status_message);
  }
}

// These codes mark failures after which the same request may succeed on a later attempt; any other
// failure ends Export at once.
bool MayPass(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS: return true;
    default: return false;
  }
}

// gRPC metadata keys are lower-case letters, digits and "-_.".
bool ValidMetadataKey(const std::string& key) {
  // The caller passes lower-cased keys, so upper-case letters in a variable are accepted; an empty
  // key is rejected.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

// With no CA file the system roots are used alone; with one, its certificates are added after
// them, and a readable file that holds no certificate is an error.
base::Result<grpc::SslCredentialsOptions> BuildOTLPTLSConfig(const std::string& ca_file) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = SystemRoots();
  if (ca_file.empty()) return options;
  auto pem = base::ReadFile(ca_file);
  if (!pem.ok()) return base::Error::Wrap(pem.error(), "read CA bundle " + base::Quote(ca_file));
  const std::string certs = CertificatesOf(*pem);
  if (certs.empty()) return base::Error::New("CA bundle " + base::Quote(ca_file) + " contains no valid certificates");
  // Keeps the last system certificate's END line apart from the first added BEGIN line by
  // inserting a line break when the text lacks a final one.
  if (!options.pem_root_certs.empty() && options.pem_root_certs.back() != '\n') options.pem_root_certs += '\n';
  options.pem_root_certs += certs;
  return options;
}

std::vector<std::string> ApplyExporterEnv(const base::EnvLookup& env, OTLPOptions& options) {
  std::vector<std::string> bad;
  // The traces-specific variable wins over the general one.
  auto lookup = [&](const std::string& setting) -> std::pair<std::string, std::optional<std::string>> {
    const std::string specific = "OTEL_EXPORTER_OTLP_TRACES_" + setting;
    if (auto v = env(specific)) return {specific, v};
    const std::string general = "OTEL_EXPORTER_OTLP_" + setting;
    return {general, env(general)};
  };
  if (auto [name, value] = lookup("HEADERS"); value) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Pairs that parsed are kept even when the list as a whole is marked bad; a key that is not
    // valid metadata is skipped and also marks the list bad.
    bool ok = ParseKeyValueList(*value, headers) == 0;
    for (auto& [key, v] : headers) {
      std::string lower = base::ToLower(key);
      if (!ValidMetadataKey(lower)) {
        ok = false;
        continue;
      }
      options.headers.emplace_back(std::move(lower), std::move(v));
    }
    if (!ok) bad.push_back(name);
  }
  if (auto [name, value] = lookup("TIMEOUT"); value) {
    auto ms = base::ParseInt(base::TrimSpace(*value));
    // Beyond a day is no time-out anyone means; it also keeps the sum with
    // the current time far from overflow.
    if (ms.ok() && *ms > 0 && *ms <= 24LL * 3600 * 1000) {
      options.timeout = std::chrono::milliseconds(*ms);
    } else {
      bad.push_back(name);
    }
  }
  if (auto [name, value] = lookup("COMPRESSION"); value) {
    // Case and surrounding spaces are ignored, so " GZIP " selects gzip; any value other than gzip
    // or none leaves options.gzip unchanged.
    const std::string c = base::ToLower(base::TrimSpace(*value));
    if (c == "gzip" || c == "none") {
      options.gzip = c == "gzip";
    } else {
      bad.push_back(name);
    }
  }
  return bad;
}

struct OTLPExporter::Impl {
  OTLPOptions options;
  std::unique_ptr<collector::TraceService::Stub> stub;
};

OTLPExporter::OTLPExporter(OTLPOptions options) : impl_(std::make_unique<Impl>()) {
  // Without credentials the channel is unencrypted.
  auto credentials = options.credentials ? options.credentials : grpc::InsecureChannelCredentials();
  impl_->stub = collector::TraceService::NewStub(grpc::CreateChannel(options.endpoint, credentials));
  // options is moved only after the endpoint and credentials have been read from it.
  impl_->options = std::move(options);
}

OTLPExporter::~OTLPExporter() = default;

base::Status OTLPExporter::Export(const base::Context& ctx, const std::vector<SpanData>& spans) {
  // No spans means no call and a success result.
  if (spans.empty()) return {};
  const OTLPOptions& o = impl_->options;
  collector::ExportTraceServiceRequest request;
  otrace::ResourceSpans* rs = request.add_resource_spans();
  AddAttributes(rs->mutable_resource()->mutable_attributes(), o.resource.attributes);
  // One ScopeSpans per (name, version) pair, created when that scope is first seen, so the spans
  // of a scope share it in their input order.
  std::map<std::pair<std::string, std::string>, otrace::ScopeSpans*> scopes;
  for (const SpanData& s : spans) {
    otrace::ScopeSpans*& scope = scopes[{s.scope_name, s.scope_version}];
    if (scope == nullptr) {
      scope = rs->add_scope_spans();
      scope->mutable_scope()->set_name(s.scope_name);
      scope->mutable_scope()->set_version(s.scope_version);
    }
    FillSpan(scope->add_spans(), s);
  }

  const auto start = std::chrono::steady_clock::now();
  base::Duration backoff = o.initial_backoff;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // Each attempt gets a fresh call whose deadline, o.timeout, is derived from ctx.
    proto::ClientCall call(base::Context::WithTimeout(ctx, o.timeout));
    for (const auto& [key, value] : o.headers) call.get()->AddMetadata(key, value);
    if (o.gzip) call.get()->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    collector::ExportTraceServiceResponse response;
    const grpc::Status status = impl_->stub->Export(call.get(), request, &response);
    if (status.ok()) {
      // A partial rejection is an answer from the collector, not a transient failure, so it
      // returns an error without retrying.
      if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
        return base::Error::New("telemetry: OTLP export: collector rejected " +
                                std::to_string(response.partial_success().rejected_spans()) +
                                " spans: " + response.partial_success().error_message());
      }
      return {};
    }
    // A context that ended during the call is reported as such, not as the gRPC failure it caused.
    if (ctx.Done()) return ctx.Err();
    const base::Error err = base::Error::Wrap(proto::StatusError(status), "telemetry: OTLP export");
    if (!MayPass(status.error_code())) return err;
    // Gives up when the next wait would carry the total time past max_elapsed, counted from the
    // first attempt.
    if (std::chrono::steady_clock::now() - start + backoff > o.max_elapsed) return err;
    if (ctx.WaitFor(backoff)) return ctx.Err();
    // Doubling is capped at max_backoff: starting at 500 ms with a 3 s cap, the waits run 500 ms,
    // 1 s, 2 s, 3 s, 3 s.
    backoff = std::min(backoff * 2, o.max_backoff);
  }
}

}  // namespace orvel::telemetry
