// A stand-in for the daemon on loopback, for the shell's tests: each path
// answers as it is told (status, body, a redirect, a delay), and the daemon
// can go down and come back on the same port.
//
//   auto daemon = TestDaemon::Start();
//   (*daemon)->Set("/healthz", {.status = 503});
//   HttpHealthCheck check((*daemon)->base_url());
//   (*daemon)->Stop();  ...  (*daemon)->Restart();
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/result.h"
#include "internal/httpserver/server.h"

namespace orvel::shell::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::string location;                // sent as "Location" when set
  std::chrono::milliseconds delay{0};  // before answering; cut short when the daemon stops
};

class TestDaemon {
 public:
  // Listens on 127.0.0.1 on a free port.
  static base::Result<std::unique_ptr<TestDaemon>> Start();
  ~TestDaemon();

  // Unknown paths answer 404.
  void Set(const std::string& path, Answer answer);
  // How many requests `path` has had.
  int Hits(const std::string& path);
  // "http://127.0.0.1:<port>".
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops listening and ends every connection.
  void Stop();
  // Listens again on the same port.
  base::Status Restart();

 private:
  TestDaemon() = default;
  base::Status Listen(int port);
  void Handle(httpserver::Request& req, httpserver::Response& res);

  std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  int port_ = 0;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace orvel::shell::testing
