// The HTTP request reader, fed raw bytes as a client connection sends them
// to a running server. Whatever arrives, the server closes the connection
// once the client has sent all and closed its side; it writes back a row of
// whole answers, one per request its handler saw and in their order, and at
// most one error answer, which ends the connection; and a request reaches
// the handler only in a form it can trust (its body within the limit, its
// framing understood, a Host when HTTP/1.1 asks for one).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fuzz/fuzz.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"
#include "internal/httpserver/serve_bytes.h"
#include "internal/httpserver/server.h"

namespace {

using orvel::fuzz::Check;
namespace hs = orvel::httpserver;

constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxHeader = 8192;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The last coding a Transfer-Encoding list names, lower-cased.
std::string LastCoding(const std::vector<std::string_view>& values) {
  std::string_view last;
  for (std::string_view v : values) {
    while (!v.empty()) {
      const size_t comma = v.find(',');
      const std::string_view coding = Trim(v.substr(0, comma));
      if (!coding.empty()) last = coding;
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  std::string out(last);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// The requests the handler saw for one input.
struct Seen {
  std::mutex mu;
  std::vector<std::string> methods;  // guarded by mu
};

// Checks what a request must be to reach a handler, and answers with its
// position among the requests of the connection.
void Handle(Seen& seen, hs::Request& req, hs::Response& res) {
  Check(req.body.size() <= kMaxBody, "a body over the limit never reaches the handler");
  Check(req.version == 10 || req.version == 11, "a request is HTTP/1.0 or HTTP/1.1");
  Check(!req.method.empty(), "a request has a method");
  Check(req.version == 10 || req.headers.Has("Host"), "an HTTP/1.1 request reaching the handler names its Host");
  Check(req.path == "*" || (!req.path.empty() && req.path.front() == '/'), "a path starts with / or is *");
  const auto codings = req.headers.Values("Transfer-Encoding");
  if (!codings.empty()) {
    Check(LastCoding(codings) == "chunked", "a body framed by a coding the server does not read is refused");
    Check(!req.headers.Has("Content-Length"), "a request with both a length and a coding is refused");
  }
  // What handlers read of a request, for the sanitizers to look at.
  (void)req.Query("limit");
  (void)req.QueryValue("q");
  (void)req.Cookie("orvel_session");
  (void)hs::ParseQuery(req.raw_query);
  std::lock_guard lock(seen.mu);
  res.headers.Set("X-Fuzz-Seq", std::to_string(seen.methods.size()));
  res.body = req.method + " " + req.path + " " + std::to_string(req.body.size());
  seen.methods.push_back(req.method);
}

struct Fixture {
  Fixture()
      : server(std::make_unique<hs::Server>([this](hs::Request& req, hs::Response& res) { Handle(seen, req, res); },
                                            ServerOptions())) {
    Check(server->Listen("127.0.0.1:0").ok(), "the server listens");
    Check(server->Start().ok(), "the server starts");
  }
  static hs::Options ServerOptions() {
    hs::Options o;
    o.max_body_bytes = kMaxBody;
    o.max_header_bytes = kMaxHeader;
    o.io_threads = 1;
    return o;
  }
  Seen seen;
  std::unique_ptr<hs::Server> server;
};

// One answer of the server's: its status and the headers checked here.
struct Answer {
  int status = 0;
  std::string seq;  // X-Fuzz-Seq: set for answers the handler gave
};

// Splits what the server wrote into whole answers; false when it is not a
// row of them. An answer to HEAD carries no body whatever its length says.
bool SplitAnswers(std::string_view bytes, const std::vector<std::string>& methods, std::vector<Answer>& out) {
  while (!bytes.empty()) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view head = bytes.substr(0, end + 2);
    bytes.remove_prefix(end + 4);
    const size_t eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (!(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 ")) || status_line.size() < 12) {
      return false;
    }
    Answer a;
    if (std::from_chars(status_line.data() + 9, status_line.data() + 12, a.status).ec != std::errc()) return false;
    size_t length = 0;
    bool has_length = false;
    while (!head.empty()) {
      const size_t line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      head.remove_prefix(line_end + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), Lower);
      const std::string_view value = Trim(line.substr(colon + 1));
      if (name == "content-length") {
        if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc()) return false;
        has_length = true;
      } else if (name == "x-fuzz-seq") {
        a.seq.assign(value);
      } else if (name == "transfer-encoding") {
        return false;  // the server always sends a length
      }
    }
    bool bodiless = a.status < 200 || a.status == 204 || a.status == 304;
    if (!a.seq.empty()) {
      size_t seq = 0;
      if (std::from_chars(a.seq.data(), a.seq.data() + a.seq.size(), seq).ec != std::errc() || seq >= methods.size()) {
        return false;
      }
      bodiless = bodiless || methods[seq] == "HEAD";
    }
    if (!bodiless) {
      if (!has_length || bytes.size() < length) return false;
      bytes.remove_prefix(length);
    }
    out.push_back(std::move(a));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One server for the whole run; it is never destroyed, so its threads
  // outlive every input.
  static Fixture* const fixture = new Fixture();
  {
    std::lock_guard lock(fixture->seen.mu);
    fixture->seen.methods.clear();
  }
  auto answer =
      hs::detail::ServeBytes(fixture->server->Addr(), orvel::fuzz::Text(data, size), std::chrono::seconds(10));
  Check(answer.ok(), "the server closes a connection once its client has sent all");
  std::vector<std::string> methods;
  {
    std::lock_guard lock(fixture->seen.mu);
    methods = fixture->seen.methods;
  }
  std::vector<Answer> answers;
  Check(SplitAnswers(*answer, methods, answers), "the server writes whole answers");
  size_t handled = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    if (a.status >= 100 && a.status < 200) continue;  // 100 Continue before a body
    if (a.seq.empty()) {
      Check(i + 1 == answers.size(), "an error answer ends the connection");
      Check(a.status >= 400, "an answer the handler did not give is an error");
      continue;
    }
    Check(a.seq == std::to_string(handled), "answers come in the order of their requests");
    ++handled;
  }
  Check(handled == methods.size(), "every request the handler saw is answered");
  return 0;
}
