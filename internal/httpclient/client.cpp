#include "internal/httpclient/client.h"

#include <curl/curl.h>

#include <memory>

#include <boost/beast/http/status.hpp>

#include "internal/base/redact.h"

namespace orvel::httpclient {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// libcurl's process-wide set-up, done once before the first handle.
void InitCurl() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Transfer {
  Response* res = nullptr;
  size_t limit = 0;
  bool too_long = false;
  const base::Context* ctx = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->res->body.size() + len > t->limit) {
    t->too_long = true;
    return 0;
  }
  t->res->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::string_view line = TrimLine(std::string_view(data, len));
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after an interim one or a redirect) starts afresh.
    t->res->headers.clear();
    const size_t sp = line.find(' ');
    t->res->status_text = sp == std::string_view::npos ? std::string() : std::string(TrimLine(line.substr(sp + 1)));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->res->headers.push_back({std::string(line.substr(0, colon)), std::string(TrimLine(line.substr(colon + 1)))});
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

std::string MethodWord(std::string_view method) {
  // "Get", "Post": the form error texts use.
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    out += i == 0 ? c : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::New("request timed out");
  return e;
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::string_view> Response::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (EqualFoldASCII(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

base::Result<Response> Client::Do(const Request& request, const base::Context& ctx) const {
  InitCurl();
  const std::string prefix = MethodWord(request.method) + " \"" + base::RedactURL(request.url) + "\": ";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::Error::New(prefix + "cannot make a request handle");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
  for (const auto& h : request.headers) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (line.find_first_of("\r\n") != std::string::npos) return base::Error::New(prefix + "invalid header " + h.name);
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  // No "Expect: 100-continue" pause before a body.
  list.reset(curl_slist_append(list.release(), "Expect:"));

  Response res;
  Transfer t{&res, options_.max_response_bytes, false, &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (options_.timeout.count() > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.tls.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.tls.ca_file.c_str());
  if (!options_.tls.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, options_.tls.cert_file.c_str());
  if (!options_.tls.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, options_.tls.key_file.c_str());
  if (options_.tls.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (t.too_long) {
      return base::Error::New(prefix + "response body exceeds " + std::to_string(options_.max_response_bytes) +
                              " bytes");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done())
      return base::Error::Wrap(ctx.Err(), prefix.substr(0, prefix.size() - 2));
    const std::string cause = errbuf[0] != '\0' ? std::string(TrimLine(errbuf)) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) return base::Error::WithCause(prefix + cause, ErrTimeout());
    return base::Error::New(prefix + cause);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  if (res.status_text.empty() || res.status_text.find(' ') == std::string::npos) {
    const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
    res.status_text = std::to_string(res.status) + (text == "<unknown-status>" ? "" : " " + std::string(text));
  }
  return res;
}

base::Result<Response> Client::Get(std::string_view url, std::vector<Header> headers, const base::Context& ctx) const {
  return Do(Request{"GET", std::string(url), std::move(headers), {}}, ctx);
}

base::Result<Response> Client::Post(std::string_view url, std::vector<Header> headers, std::string body,
                                    const base::Context& ctx) const {
  return Do(Request{"POST", std::string(url), std::move(headers), std::move(body)}, ctx);
}

}  // namespace orvel::httpclient
